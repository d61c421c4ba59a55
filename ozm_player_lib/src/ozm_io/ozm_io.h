// The byte source: every film the decoder reads comes through the five functions io_open,
// io_close, io_read, io_seek and io_get_length (handed to dec_init), plus the queries the playback
// engine asks about the download behind a film.
//
// A name without "://" is a local file, read straight from the file system: it is always
// complete (100 % buffered, finished) and reports a rate of 16,384. Any other name is a film from
// a download manager's streaming task (netdownload.h), opened through the stream seam below
// (tests may put another source there).
//
// Threads: io_open and io_close run on a playback's control thread, io_read and io_seek on the
// thread that demultiplexes; the queries may come from any thread. The handle list has a lock;
// the flags a close sets for a reading thread are atomics.
#pragma once
#include <cstdint>

struct io_handle;

// A streaming task's byte source, supplied by the download manager's side. Every function gets
// the object `open` returned.
struct io_stream_ops {
  void *(*open)(const char *name);  // null when no task can be created
  void (*close)(void *stream);
  int32_t (*read)(void *stream, void *buffer, int32_t size);  // as io_read
  int64_t (*seek)(void *stream, int64_t offset);
  int64_t (*get_length)(void *stream);  // 1 while unknown
  int64_t (*get_read_pos)(void *stream);
  int64_t (*get_downloaded_offset)(void *stream);
  int32_t (*get_rate)(void *stream);
  int32_t (*get_buffered_percents)(void *stream);
  int32_t (*is_finished)(void *stream);
  void (*interrupt_all)(void *stream);
  void (*interrupt_read)(void *stream, int32_t on);
  void (*set_read_size)(void *stream, int32_t bytes);
  // What is there now: the count, or -3 with *length set to the count when fewer bytes came
  // than asked and the film is not yet fetched to its end (the reader then waits). Null: read.
  int32_t (*read_some)(void *stream, void *buffer, int32_t *length);
  int32_t (*get_bitrate)(void *stream);
  void (*reset_buffer_mark)(void *stream);
  void (*do_block)(void *stream, int32_t seconds);
  void (*enable_read)(void *stream, int32_t flag);
  int32_t (*report)(void *stream, const void *record, int32_t length);  // 1 when taken
  // A film described by a movie-information record (a copy the source may keep).
  void *(*open_with_record)(const char *name, const uint8_t *record, int32_t length);
  // Waits up to ms until the source holds `want` bytes, reaches the film's end, fails or is
  // interrupted (a short read's wait ends as soon as the bytes came). Null: the reader sleeps.
  void (*wait_data)(void *stream, int32_t want, int32_t ms);
};

// The movie-information record (3,352 bytes; its layout is fixed because it can reach the
// manager whole as a task's user data).
#define IO_MOVIE_INFO_SIZE 3352
#define IO_MOVIE_INFO_URL 4         // 1,024 bytes
#define IO_MOVIE_INFO_TASK_ID 2308  // u32, 0 = none
#define IO_MOVIE_INFO_EXTRA 2324    // 1,024 bytes: a "Cookie:" line or empty
#define IO_MOVIE_INFO_PURE 3348     // i32: pure streaming
// The pseudo-URL of a movie-information open: this prefix, then "<token>l/<length>/<tail>".
// The token names a copy of the record in the byte source's registry; an unknown token opens
// nothing (no memory address is ever read back from the text).
#define IO_PSEUDO_URL_PREFIX "http://movie-info.invalid/"

// Registers a copy of the record and writes its pseudo-URL into buffer (the buffer's previous
// text becomes the tail): 1; 0 and nothing written when capacity is less than the text's length
// + the format's + 64, or the record is not a whole movie-information record.
int32_t io_pack_user_data_to_url(char *buffer, int32_t capacity, const void *record,
                                 int32_t length);
// Drops the registry's copy named by a pseudo-URL (its later opens fail).
void io_forget_user_data_url(const char *url);

// Installs a streaming source (null: the download manager's streaming tasks). Before any open.
void io_set_stream_ops(const io_stream_ops *ops);

typedef void (*io_blocked_fn)(io_handle *handle, void *user);
typedef int32_t (*io_interrupt_query_fn)(const char *name);
typedef void (*io_download_interrupted_fn)(io_handle *handle, uintptr_t user);

// Prepares the network side; 1.
int32_t io_init(const char *temp_folder);
// A new handle on the list, or null when the file or source cannot be opened.
io_handle *io_open(const char *name);
// Bytes read (> 0); -1 at the end of a local file or when interrupted; -2 when a read was
// interrupted by a seek; 0 on a failure.
int32_t io_read(void *buffer, int32_t size, io_handle *handle);
// The offset reached; 0 without a source.
int64_t io_seek(int64_t offset, io_handle *handle);
// Local: the file's length; network: its size, or 1 while unknown; 0 without a source.
int64_t io_get_length(io_handle *handle);
// Closes the file or source, unlinks the handle and frees it. Accepts null.
void io_close(io_handle *handle);

// The open handle whose name equals name, or null (the engine finds its film's source by URL).
io_handle *io_find_by_name(const char *name);

int64_t io_get_file_read_pos(io_handle *handle);
int64_t io_get_havedownloaded_file_offset(io_handle *handle);
int32_t io_get_rate(io_handle *handle);               // local 16,384; null 0
int32_t io_get_buffered_percents(io_handle *handle);  // local 100; null 0
int32_t io_is_download_finished(io_handle *handle);   // local 1; null 0
int32_t io_get_movie_bitrate(io_handle *handle);      // local 0
void io_reset_buffered_buffer_pos(io_handle *handle);
void io_do_block(io_handle *handle, int32_t seconds);
void io_interrupt_read(io_handle *handle);
void io_resume_read(io_handle *handle);
void io_interrupt_all(io_handle *handle);
// Interrupts every read of the open handle named name, if there is one (found and interrupted
// under the handle list's lock, so a concurrent close cannot free it in between).
void io_interrupt_all_by_name(const char *name);
void io_enable_vod_read(io_handle *handle, int32_t flag);
// Bytes per network read, capped at the reading thread's 262,144-byte work buffer.
void io_set_real_read_size(io_handle *handle, int32_t bytes);
// Hands the playback statistics to the streaming task; 1 when the manager took them, else 0
// (always 0 for a local file).
int32_t io_report_user_data(io_handle *handle, const void *record, int32_t length);
void set_io_blocked_start_func(io_handle *handle, io_blocked_fn fn, void *user);
void set_io_blocked_end_func(io_handle *handle, io_blocked_fn fn, void *user);
void set_io_interrupt_func(io_interrupt_query_fn query);
io_interrupt_query_fn get_io_interrupt_func(void);
void io_set_download_interrupted_callback(io_download_interrupted_fn fn, uintptr_t user);
io_download_interrupted_fn io_get_download_interrupted_callback(uintptr_t *user);
// The last read result when it was -1 or -2, else 0.
int32_t get_io_read_result(io_handle *handle);
typedef void (*io_transloading_fn)(io_handle *handle, int32_t signal, void *user);
// Process-wide; called by a streaming source's reading thread.
void io_set_transloading_callback(io_transloading_fn fn, void *user);
