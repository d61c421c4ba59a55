/*
 * Serves reads, seeks and download queries for an open film, either from a local file or through a
 * table of stream functions. io_open chooses the branch from the name, and later calls choose it
 * again by checking which of the handle's two sources is set. A streaming read loops in
 * stream_read until bytes, the film's end or an interruption settles it. Handles sit on one locked
 * list, so that lookups by name and notices from a source's thread can find them. A second locked
 * registry holds movie-information records, which io_pack_user_data_to_url files under a token and
 * io_open looks up again from the pseudo-URL.
 */
#include "ozm_io/ozm_io.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ozm_io/netdownload.h"

namespace {

// Local files report this rate (the download speed in bytes per second ÷ 128 of a source that
// is never waited for).
const int32_t kLocalRate = 16384;
const int32_t kReadSizeMax = 262144;

// Guards g_handles as well as replacing g_stream and copying it in io_open. It is not recursive,
// so nothing called while it is held may take it again.
std::mutex g_list_lock;
std::list<io_handle *> g_handles;
io_stream_ops g_stream = *netdownload_stream_ops();
std::atomic<io_interrupt_query_fn> g_interrupt_query{nullptr};
std::atomic<io_download_interrupted_fn> g_di_fn{nullptr};
std::atomic<uintptr_t> g_di_user{0};
std::atomic<io_transloading_fn> g_tl_fn{nullptr};
std::atomic<void *> g_tl_user{nullptr};

// Movie-information records behind pseudo-URLs, by token.
std::mutex g_records_lock;
std::map<uint64_t, std::vector<uint8_t>> g_records;
// Starts at 1 because token_of returns 0 for text it cannot read, and no record may ever sit under
// 0.
uint64_t g_next_token = 1;
// Only its length (11) is used, as part of the capacity margin in io_pack_user_data_to_url.
const char kPseudoFormat[] = "%llul/%d/%s";

// The token of a pseudo-URL, or 0 when the text after the prefix is not "<digits>l/".
uint64_t token_of(const char *name) {
  // Skips the prefix without checking it, so callers must have asked is_pseudo first.
  const char *p = name + strlen(IO_PSEUDO_URL_PREFIX);
  uint64_t token = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    // Nineteen digits always fit in 64 bits and a twentieth might not, so longer numbers are
    // refused instead of wrapping round to another record's token. For example, "12l/3352/abc"
    // gives 12.
    if (digits >= 19) return 0;
    token = token * 10 + uint64_t(*p - '0');
  }
  return digits > 0 && p[0] == 'l' && p[1] == '/' ? token : 0;
}

bool is_pseudo(const char *name) {
  return strncmp(name, IO_PSEUDO_URL_PREFIX, strlen(IO_PSEUDO_URL_PREFIX)) == 0;
}

}  // namespace

// After a successful io_open exactly one of file and stream is set, and it stays so until
// io_close.
struct io_handle {
  std::string name;
  FILE *file = nullptr;    // local branch
  void *stream = nullptr;  // streaming-task branch
  // Once set it stays set for the handle's life. io_resume_read does not clear it, as it speaks
  // only to the source.
  std::atomic<bool> interrupted{false};
  std::atomic<int32_t> last_read{0};
  io_blocked_fn blocked_start = nullptr;
  void *blocked_start_user = nullptr;
  io_blocked_fn blocked_end = nullptr;
  void *blocked_end_user = nullptr;
};

// Handles keep no table of their own: calls on an open stream go through the current g_stream.
// Swapping it while a stream is open would hand that stream to another source's functions.
void io_set_stream_ops(const io_stream_ops *ops) {
  std::lock_guard<std::mutex> lock(g_list_lock);
  g_stream = ops != nullptr ? *ops : *netdownload_stream_ops();
}

int32_t io_init(const char *) {
  netdownload_init();
  return 1;
}

namespace {

// A streaming read: what the source has; while it falls short of the film's rest the engine is
// told the playback stalls (blocked-start callback) and the read goes on when the bytes came or
// 100 ms later, until the bytes came, the film ended or the slot closes.
int32_t stream_read(io_handle *h, uint8_t *buffer, int32_t size) {
  if (g_stream.read_some == nullptr) return g_stream.read(h->stream, buffer, size);
  int32_t total = 0;
  for (;;) {
    // Tested on every round, so an interruption that arrives during a wait ends the read at the
    // next turn.
    if (h->interrupted.load(std::memory_order_acquire)) return -1;
    // n goes in as the bytes still wanted and, on -3, comes back as the bytes delivered. Asked for
    // 1,000, a source may give -3 with 300; the loop then waits for 700 and appends them at offset
    // 300.
    int32_t n = size - total;
    const int32_t r = g_stream.read_some(h->stream, buffer + total, &n);
    if (r >= 0) {
      total += r;
      // The end of the film is the decoder's end of input, as for a local file.
      return total > 0 ? total : -1;
    }
    // Other negative results, such as -2 for a seek, go to the caller unchanged, and bytes
    // gathered in earlier rounds are not reported.
    if (r != -3) return r;
    total += n;
    if (total >= size) return total;
    // Runs on every round that falls short, not just the first, so the callback must tolerate
    // repeats within one read.
    if (h->blocked_start != nullptr) h->blocked_start(h, h->blocked_start_user);
    io_interrupt_query_fn query = g_interrupt_query.load();
    if (query != nullptr && query(h->name.c_str()) == 1) {
      // Sets the handle's flag, so the next turn returns -1 without waiting.
      io_interrupt_all(h);
    } else if (g_stream.wait_data != nullptr) {
      g_stream.wait_data(h->stream, size - total, 100);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

// Whether the streaming sources need to watch their data for the transloading signal.
bool io_transloading_registered() {
  return g_tl_fn.load() != nullptr;
}

// Called by a streaming source's reading thread: the callbacks get the source's handle.
void io_notify_transloading(void *stream, int32_t value) {
  io_transloading_fn fn = g_tl_fn.load();
  if (fn == nullptr) return;
  // Stays null when no listed handle owns the stream, for instance while io_open is still opening
  // it, because the handle is listed last. Callbacks must accept null.
  io_handle *owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_list_lock);
    for (io_handle *h : g_handles)
      if (h->stream == stream) owner = h;
  }
  // Called after the lock is released, so the callback may use functions that take the list lock,
  // such as io_find_by_name.
  fn(owner, value, g_tl_user.load());
}

void io_notify_download_interrupted(void *stream) {
  io_download_interrupted_fn fn = g_di_fn.load();
  if (fn == nullptr) return;
  io_handle *owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_list_lock);
    for (io_handle *h : g_handles)
      if (h->stream == stream) owner = h;
  }
  fn(owner, g_di_user.load());
}

io_handle *io_open(const char *name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  auto *h = new (std::nothrow) io_handle;
  if (h == nullptr) return nullptr;
  h->name = name;
  if (std::strstr(name, "://") == nullptr) {
    h->file = std::fopen(name, "rb");
    if (h->file == nullptr) {
      delete h;
      return nullptr;
    }
  } else {
    // The table is copied so that the lock is not held during the open; a source's thread may send
    // a notice meanwhile, and that takes the same lock.
    io_stream_ops ops;
    {
      std::lock_guard<std::mutex> lock(g_list_lock);
      ops = g_stream;
    }
    if (is_pseudo(name)) {
      std::vector<uint8_t> record;
      {
        std::lock_guard<std::mutex> lock(g_records_lock);
        auto it = g_records.find(token_of(name));
        // Copied out, so io_forget_user_data_url may drop the entry while the source is opening.
        // An unknown token leaves the record empty and the open fails.
        if (it != g_records.end()) record = it->second;
      }
      if (!record.empty() && ops.open_with_record != nullptr)
        h->stream = ops.open_with_record(name, record.data(), int32_t(record.size()));
    } else {
      h->stream = ops.open != nullptr ? ops.open(name) : nullptr;
    }
    if (h->stream == nullptr) {
      delete h;
      return nullptr;
    }
  }
  // A film whose playback is already closing reads nothing.
  io_interrupt_query_fn query = g_interrupt_query.load();
  // The handle is still returned, but its reads give -1.
  if (query != nullptr && query(name) == 1) io_interrupt_all(h);
  std::lock_guard<std::mutex> lock(g_list_lock);
  g_handles.push_back(h);
  return h;
}

int32_t io_read(void *buffer, int32_t size, io_handle *h) {
  if (h == nullptr || buffer == nullptr || size <= 0) return 0;
  int32_t result;
  if (h->interrupted.load(std::memory_order_acquire)) {
    result = -1;
  } else if (h->file != nullptr) {
    // A short count is a success. With 1,000 bytes left, reads of 600 return 600, then 400, then
    // -1 for the end; 0 means a read error.
    size_t n = std::fread(buffer, 1, size_t(size), h->file);
    if (n > 0)
      result = int32_t(n);
    else
      result = std::feof(h->file) ? -1 : 0;
  } else {
    result = stream_read(h, static_cast<uint8_t *>(buffer), size);
  }
  // The end of a film is not an interruption: the engine must see its end of data.
  h->last_read.store(result == -1 && !h->interrupted.load() ? 0 : result,
                     std::memory_order_release);
  return result;
}

int64_t io_seek(int64_t offset, io_handle *h) {
  if (h == nullptr) return 0;
  if (h->file != nullptr) {
    if (offset < 0) offset = 0;
    // A failed seek reports where the file still stands. An offset past the end succeeds, and the
    // next read then returns -1.
    if (fseeko(h->file, offset, SEEK_SET) != 0) return ftello(h->file);
    return offset;
  }
  return g_stream.seek(h->stream, offset);
}

int64_t io_get_length(io_handle *h) {
  if (h == nullptr) return 0;
  if (h->file != nullptr) {
    // Measuring moves the file position that io_read uses, so it is saved here and put back
    // afterwards.
    off_t at = ftello(h->file);
    fseeko(h->file, 0, SEEK_END);
    off_t size = ftello(h->file);
    fseeko(h->file, at, SEEK_SET);
    return size;
  }
  return g_stream.get_length(h->stream);
}

void io_close(io_handle *h) {
  if (h == nullptr) return;
  {
    // Unlinking comes first, so no lookup can find the handle while it is torn down, and it waits
    // for any io_interrupt_all_by_name still walking the list.
    std::lock_guard<std::mutex> lock(g_list_lock);
    g_handles.remove(h);
  }
  if (h->file != nullptr) std::fclose(h->file);
  if (h->stream != nullptr) g_stream.close(h->stream);
  delete h;
}

io_handle *io_find_by_name(const char *name) {
  if (name == nullptr) return nullptr;
  // The lock covers only the search. The returned pointer is good until io_close, and with
  // duplicate names the oldest handle wins.
  std::lock_guard<std::mutex> lock(g_list_lock);
  for (io_handle *h : g_handles)
    if (h->name == name) return h;
  return nullptr;
}

int64_t io_get_file_read_pos(io_handle *h) {
  if (h == nullptr) return 0;
  if (h->file != nullptr) return ftello(h->file);
  return g_stream.get_read_pos(h->stream);
}

int64_t io_get_havedownloaded_file_offset(io_handle *h) {
  if (h == nullptr || h->file != nullptr) return 0;
  return g_stream.get_downloaded_offset(h->stream);
}

int32_t io_get_rate(io_handle *h) {
  if (h == nullptr) return 0;
  if (h->file != nullptr) return kLocalRate;
  return g_stream.get_rate(h->stream);
}

int32_t io_get_buffered_percents(io_handle *h) {
  if (h == nullptr) return 0;
  if (h->file != nullptr) return 100;
  return g_stream.get_buffered_percents(h->stream);
}

int32_t io_is_download_finished(io_handle *h) {
  if (h == nullptr) return 0;
  if (h->file != nullptr) return 1;
  return g_stream.is_finished(h->stream);
}

int32_t io_get_movie_bitrate(io_handle *h) {
  // get_bitrate may be absent from the table, hence the test; entries such as get_rate and seek
  // are called unchecked and must be supplied.
  if (h == nullptr || h->stream == nullptr || g_stream.get_bitrate == nullptr) return 0;
  return g_stream.get_bitrate(h->stream);
}

void io_reset_buffered_buffer_pos(io_handle *h) {
  if (h != nullptr && h->stream != nullptr && g_stream.reset_buffer_mark != nullptr)
    g_stream.reset_buffer_mark(h->stream);
}

void io_do_block(io_handle *h, int32_t seconds) {
  if (h != nullptr && h->stream != nullptr && g_stream.do_block != nullptr)
    g_stream.do_block(h->stream, seconds);
}

// Reversible, unlike io_interrupt_all: only the source is told, and the handle's own flag stays
// untouched.
void io_interrupt_read(io_handle *h) {
  if (h != nullptr && h->stream != nullptr) g_stream.interrupt_read(h->stream, 1);
}

void io_resume_read(io_handle *h) {
  if (h != nullptr && h->stream != nullptr) g_stream.interrupt_read(h->stream, 0);
}

void io_interrupt_all(io_handle *h) {
  if (h == nullptr) return;
  h->interrupted.store(true, std::memory_order_release);
  if (h->stream != nullptr) g_stream.interrupt_all(h->stream);
}

void io_interrupt_all_by_name(const char *name) {
  if (name == nullptr) return;
  // Held across the calls, which works because io_interrupt_all does not take this lock.
  std::lock_guard<std::mutex> lock(g_list_lock);
  for (io_handle *h : g_handles)
    if (h->name == name) io_interrupt_all(h);
}

void io_enable_vod_read(io_handle *h, int32_t flag) {
  if (h != nullptr && h->stream != nullptr && g_stream.enable_read != nullptr)
    g_stream.enable_read(h->stream, flag);
}

void io_set_real_read_size(io_handle *h, int32_t bytes) {
  if (h == nullptr || h->stream == nullptr) return;
  // Only the upper bound is enforced: 300,000 becomes 262,144, while smaller values pass through
  // as given.
  if (bytes > kReadSizeMax) bytes = kReadSizeMax;
  g_stream.set_read_size(h->stream, bytes);
}

int32_t io_report_user_data(io_handle *h, const void *record, int32_t length) {
  if (h == nullptr || h->stream == nullptr || g_stream.report == nullptr) return 0;
  return g_stream.report(h->stream, record, length);
}

void set_io_blocked_start_func(io_handle *h, io_blocked_fn fn, void *user) {
  if (h == nullptr) return;
  h->blocked_start = fn;
  h->blocked_start_user = user;
}

void set_io_blocked_end_func(io_handle *h, io_blocked_fn fn, void *user) {
  if (h == nullptr) return;
  h->blocked_end = fn;
  h->blocked_end_user = user;
}

void set_io_interrupt_func(io_interrupt_query_fn query) {
  g_interrupt_query.store(query);
}

io_interrupt_query_fn get_io_interrupt_func(void) {
  return g_interrupt_query.load();
}

void io_set_download_interrupted_callback(io_download_interrupted_fn fn, uintptr_t user) {
  // The user value is stored before the function, so a thread that sees a newly set function does
  // not pair it with the value from before.
  g_di_user.store(user);
  g_di_fn.store(fn);
}

io_download_interrupted_fn io_get_download_interrupted_callback(uintptr_t *user) {
  if (user != nullptr) *user = g_di_user.load();
  return g_di_fn.load();
}

void io_set_transloading_callback(io_transloading_fn fn, void *user) {
  g_tl_user.store(user);
  g_tl_fn.store(fn);
}

int32_t get_io_read_result(io_handle *h) {
  if (h == nullptr) return 0;
  int32_t r = h->last_read.load(std::memory_order_acquire);
  // Byte counts become 0. Since io_read records a film's plain end as 0, a -1 here means an
  // interruption.
  return r == -1 || r == -2 ? r : 0;
}

int32_t io_pack_user_data_to_url(char *buffer, int32_t capacity, const void *record,
                                 int32_t length) {
  if (buffer == nullptr || record == nullptr || length != IO_MOVIE_INFO_SIZE) return 0;
  // Copied before the buffer is overwritten, since the new text ends with it. strnlen keeps the
  // scan within capacity if no NUL is present.
  const std::string tail(buffer, strnlen(buffer, size_t(capacity > 0 ? capacity : 0)));
  // A 20-character tail needs 20 + 26 + 11 + 64 = 121 bytes, which leaves room for the longest
  // token, the length field and the NUL.
  if (capacity < int32_t(tail.size() + strlen(IO_PSEUDO_URL_PREFIX) + strlen(kPseudoFormat) + 64))
    return 0;
  uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(g_records_lock);
    token = g_next_token++;
    const auto *bytes = static_cast<const uint8_t *>(record);
    g_records[token].assign(bytes, bytes + length);
  }
  std::string text = IO_PSEUDO_URL_PREFIX;
  char rest[64];
  snprintf(rest, sizeof rest, "%llul/%d/", static_cast<unsigned long long>(token), length);
  text += rest;
  text += tail;
  snprintf(buffer, size_t(capacity), "%s", text.c_str());
  return 1;
}

void io_forget_user_data_url(const char *url) {
  if (url == nullptr || !is_pseudo(url)) return;
  std::lock_guard<std::mutex> lock(g_records_lock);
  // Unreadable text gives token 0, which matches no record, so nothing is erased.
  g_records.erase(token_of(url));
}
