// A slot's subtitles: background loads and searches of external files, the text due for the
// slot's picture time, and the embedded subtitle stream's thread and queue.
#include <new>
#include <string>
#include <system_error>

#include "ozm_player/ozm_slot.h"
#include "ozm_player/ozm_time.h"
#include "ozm_subtitle/ozm_subtitle.h"

namespace {

// The subtitle thread decodes while the queue holds at most this many texts, so up to ten can
// wait.
const int32_t kMaxWaiting = 9;

// Passes to the thread when start_job succeeds, and the thread deletes it; when start_job fails,
// the starting function does. The path is a copy because the caller's string may be gone by the
// time the thread runs.
struct load_request {
  ozm_player_slot *slot;
  int32_t option;
  std::string path;
  void *player;
  ozm_subtitle_loaded_fn callback;
  int64_t generation;
};

struct search_request {
  ozm_player_slot *slot;
  std::string url;
  void *player;
  ozm_subtitle_matched_fn callback;
};

// Publishes whatever the load produced, so a failed load also replaces the former table. The file
// work is done without a lock; only the swap holds subtitle_lock.
void load_subtitle_thread(load_request *r) {
  ozm_subtitle_table *table = nullptr;
  int32_t result = ozm_subtitle_load_by_path(r->option, r->path.c_str(), &table);
  ozm_player_slot *s = r->slot;
  {
    std::lock_guard<std::mutex> lock(s->subtitle_lock);
    // A later start or stop has raised the slot's generation. If load A got 5 and load B got 6, A
    // finds 6 when it ends, keeps its table out of the slot and closes it below.
    if (r->generation == s->subtitle_generation) {
      std::swap(table, s->subtitle);
    }
  }
  ozm_subtitle_close(table);  // the one replaced, or this load's when it came too late
  s->load_running.store(0);
  // Runs on this job's thread, for superseded loads too, and the path it receives lives only until
  // the request is deleted on the next line.
  if (r->callback != nullptr) r->callback(r->player, result == 0 ? 0 : -1, r->path.c_str());
  delete r;
}

void find_math_subtitle_thread(search_request *r) {
  // The list holds over fifty paths of 1024 bytes, so it is kept off the thread's stack. It is
  // deleted right after the search, and the callback must copy what it wants to keep. Without
  // memory for it the callback is not called.
  auto *list = new (std::nothrow) ozm_match_list;
  if (list != nullptr) {
    ozm_subtitle_find_match_file(r->url.c_str(), list, r->player,
                                 reinterpret_cast<ozm_match_fn>(r->callback));
    delete list;
  }
  r->slot->search_running.store(0);
  delete r;
}

// Starts a job for the slot; false when the slot is closing or no thread can be made.
template <typename Fn, typename Request>
bool start_job(ozm_player_slot *s, Fn fn, Request *r) {
  // The check and the append happen under one lock, so a job is either refused or in the list that
  // ozm_subtitle_teardown joins. Finished threads stay in that list until then.
  std::lock_guard<std::mutex> lock(s->jobs_lock);
  if (s->jobs_closed) return false;
  try {
    s->jobs.emplace_back(fn, r);
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

// The caller must hold subtitle_lock. Empties the packets still to be decoded, the decoded texts
// and the one held back until its time, so nothing from before a seek can appear after it.
void free_embedded(ozm_player_slot *s) {
  while (void *p = queue_pop_new(s->subtitle_packets))
    dec_free_packet(static_cast<mif_packet *>(p));
  if (s->decoded_subtitles != nullptr) {
    while (void *f = queue_pop_new(s->decoded_subtitles))
      mif_subtitle_frame_free(static_cast<mif_subtitle_frame *>(f));
  }
  mif_subtitle_frame_free(s->held_subtitle);
  s->held_subtitle = nullptr;
  // The text on screen belongs to where the film was: the next query clears it.
  if (s->subtitle_shown) s->shown_subtitle_end = INT64_MIN;
}

}  // namespace

int32_t ozm_obj_find_match_file(int32_t handle, void *player, ozm_subtitle_matched_fn callback) {
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  ozm_player_slot *s = ozm_find_slot(handle);
  if (s == nullptr) return OZM_ERR_HANDLE;
  auto *r = new (std::nothrow) search_request{s, {}, player, callback};
  if (r == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(s->lock);
    // Copied under the slot's lock so that the search thread does not have to read s->url itself.
    r->url = s->url;
  }
  // Set before the thread starts: a quick job could otherwise clear the flag first and leave it at
  // 1 for good.
  s->search_running.store(1);
  if (!start_job(s, find_math_subtitle_thread, r)) {
    s->search_running.store(0);
    delete r;
    return -1;
  }
  return 0;
}

int32_t ozm_obj_start_subtitle(int32_t handle, int32_t option, const char *path, void *player,
                               ozm_subtitle_loaded_fn callback) {
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  ozm_player_slot *s = ozm_find_slot(handle);
  if (s == nullptr) return OZM_ERR_HANDLE;
  auto *r =
      new (std::nothrow) load_request{s, option, path != nullptr ? path : "", player, callback, 0};
  if (r == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(s->subtitle_lock);
    // Taking a new number makes every load still running too late. The table in use stays until
    // this load replaces it.
    r->generation = ++s->subtitle_generation;
  }
  s->load_running.store(1);
  if (!start_job(s, load_subtitle_thread, r)) {
    s->load_running.store(0);
    delete r;
    return -1;
  }
  return 0;
}

int32_t ozm_obj_stop_subtitle(int32_t handle) {
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  ozm_player_slot *s = ozm_find_slot(handle);
  if (s == nullptr) return OZM_ERR_HANDLE;
  ozm_subtitle_table *old;
  {
    std::lock_guard<std::mutex> lock(s->subtitle_lock);
    // The load thread is not interrupted; the new number only keeps its table from being published
    // after this stop.
    ++s->subtitle_generation;
    old = s->subtitle;
    s->subtitle = nullptr;
  }
  // Closed after the lock is released, as freeing thousands of texts need not hold up others
  // waiting for it.
  ozm_subtitle_close(old);
  return 0;
}

int32_t ozm_obj_get_subtitle_info(int32_t handle, ozm_subtitle_info *info) {
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  ozm_player_slot *s = ozm_find_slot(handle);
  if (s == nullptr || info == nullptr) return OZM_ERR_HANDLE;
  std::lock_guard<std::mutex> lock(s->subtitle_lock);
  const char *text = nullptr;
  // Without a table the answer is OZM_SUBTITLE_CLEAR on every call.
  info->kind = ozm_subtitle_get_text_at_time(s->subtitle, s->current_video_time.load(), &text);
  // A copy is handed out because the table may be closed by a stop or a finished load once the
  // lock is released. The pointer in info is good until the next call for this slot replaces the
  // string.
  s->subtitle_text = text != nullptr ? text : "";
  info->text = text != nullptr ? s->subtitle_text.data() : nullptr;
  return 0;
}

// A decoded text is taken from the queue early and held until its pts is reached; later ones wait
// behind it. OZM_INNER_SUBTITLE_DUE with a text means show it, and with a null text means take the
// old one off. A text from 5 s to 7 s is given once at 5 s, then one null answer follows after 7
// s.
int32_t ozm_obj_get_inner_subtitle_info(int32_t handle, ozm_subtitle_info *info) {
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  ozm_player_slot *s = ozm_find_slot(handle);
  if (s == nullptr || info == nullptr) return OZM_ERR_HANDLE;
  info->kind = 0;
  info->text = nullptr;
  std::lock_guard<std::mutex> lock(s->subtitle_lock);
  if (s->held_subtitle == nullptr && s->decoded_subtitles != nullptr)
    s->held_subtitle = static_cast<mif_subtitle_frame *>(queue_pop_new(s->decoded_subtitles));
  int64_t now = 0;
  ozm_media_time_now(s, &now);
  if (s->held_subtitle != nullptr && s->held_subtitle->pts <= now) {
    info->kind = OZM_INNER_SUBTITLE_DUE;
    info->text = s->held_subtitle->text;
    s->subtitle_shown = true;
    s->shown_subtitle_end = s->held_subtitle->end;
    // The text now belongs to info, so it is taken out of the frame before the frame is freed.
    s->held_subtitle->text = nullptr;
    mif_subtitle_frame_free(s->held_subtitle);
    s->held_subtitle = nullptr;
    return 0;
  }
  // The text on screen has ended: nothing is due now. The media clock runs on while the film
  // is paused or buffering, so a text is taken off only while the film plays (a flushed one at
  // once).
  const int64_t end = s->shown_subtitle_end;
  const bool playing = s->state.load() == OZM_STATE_PLAYING;
  // A text with no end stays until another replaces it or a flush sets its end to INT64_MIN.
  if (s->subtitle_shown && end != OZM_SUBTITLE_NO_END &&
      (end == INT64_MIN || (playing && now >= end))) {
    info->kind = OZM_INNER_SUBTITLE_DUE;
    // Makes the removal a single report; later calls answer kind 0 until another text is due.
    s->subtitle_shown = false;
    s->shown_subtitle_end = OZM_SUBTITLE_NO_END;
  }
  return 0;
}

int32_t ozm_obj_set_subtitle_attribute(int32_t handle, const void *style) {
  (void)style;
  std::lock_guard<std::mutex> table(g_dec_table_lock);
  return ozm_find_slot(handle) != nullptr ? 0 : OZM_ERR_HANDLE;
}

void ozm_subtitle_thread(ozm_player_slot *s) {
  // The last message stays in force between rounds, so one OZM_TMSG_PLAY keeps the decoding going
  // until another message arrives.
  int32_t msg = 0;
  while (s->teardown.load() == 0) {
    if (void *m = queue_pop_new(s->msgs[OZM_Q_SUB])) {
      // The number travels in the pointer itself, so nothing is freed here; a message of 0 would
      // look like an empty queue.
      msg = int32_t(reinterpret_cast<intptr_t>(m));
      s->sub_msg.store(msg);
    }
    if (msg == OZM_TMSG_CLOSING) break;
    if (msg == OZM_TMSG_FLUSH) {
      std::lock_guard<std::mutex> lock(s->subtitle_lock);
      free_embedded(s);
      // Decoding rests after a flush until a new OZM_TMSG_PLAY comes.
      msg = 0;
      continue;
    }
    if (msg != OZM_TMSG_PLAY) {
      ozm_slot_wait(s, 2000);
      continue;
    }
    bool worked = false;
    {
      // Held from taking the packet to queueing its text, so a flush cannot fall in between and
      // let an old text into the emptied queue.
      std::lock_guard<std::mutex> lock(s->subtitle_lock);
      if (queue_get_len_new(s->decoded_subtitles) <= kMaxWaiting) {
        if (auto *p = static_cast<mif_packet *>(queue_pop_new(s->subtitle_packets))) {
          mif_subtitle_frame *f = dec_decode_next_subtitle_frame(s->decoder, p);
          dec_free_packet(p);
          if (f != nullptr && queue_push_new(s->decoded_subtitles, f) != 0)
            mif_subtitle_frame_free(f);
          // Set even when the packet gave no text, so that the next packet is tried without a
          // wait.
          worked = true;
        }
      }
    }
    if (!worked) ozm_slot_wait(s, 50000);
  }
}

// Takes subtitle_lock itself, so it must not be called with that lock held.
void ozm_subtitle_flush(ozm_player_slot *s) {
  std::lock_guard<std::mutex> lock(s->subtitle_lock);
  free_embedded(s);
}

void ozm_subtitle_teardown(ozm_player_slot *s) {
  std::vector<std::thread> jobs;
  {
    std::lock_guard<std::mutex> lock(s->jobs_lock);
    s->jobs_closed = true;
    // The threads are moved out so that they can be joined without jobs_lock.
    jobs.swap(s->jobs);
  }
  for (auto &t : jobs)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(s->subtitle_lock);
  ozm_subtitle_close(s->subtitle);
  s->subtitle = nullptr;
  ++s->subtitle_generation;
  free_embedded(s);
}
