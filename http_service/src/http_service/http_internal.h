// Shared state of the transfer server: the request record, the server-wide state owned by the
// server thread, and the functions its files call on each other. Everything here runs on the
// server thread unless a comment says otherwise.
#pragma once
#include <poll.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "http_service/http_server.h"

#define HTTP_SERVER_VERSION "qvhttpd/1.0"
#define HTTP_FIRST_PORT 15642
#define HTTP_PORT_LIMIT 15677  // first port not used
#define HTTP_BUFFER_SIZE 8192
#define HTTP_MAX_URI 1024
#define HTTP_MAX_PATH 1023
#define HTTP_MAX_HEADERS 44
#define HTTP_HEADER_SLOTS 54
#define HTTP_REQUEST_TIMEOUT 60  // seconds without progress
#define HTTP_HEADER_TIMEOUT 30   // seconds from the accept to the header's end, however it trickles
#define HTTP_MAX_PER_ADDRESS 32  // open connections from one remote address
#define HTTP_KA_TIMEOUT 1
#define HTTP_KA_MAX 1000
#define HTTP_MAP_LIMIT 102400  // larger files are streamed, smaller ones mapped
#define HTTP_MAP_SLOTS 256
#define HTTP_MAP_MAX_USED 128
#define HTTP_POST_DISCARD 32768
#define HTTP_FILE_NAME_SIZE 1024
#define HTTP_MAX_BOUNDARY 70

// Request states.
enum {
  HTTP_READ_HEADER = 0,  // 0..3 are the header scanner's own states
  HTTP_ONE_CR = 1,
  HTTP_ONE_LF = 2,
  HTTP_TWO_CR = 3,
  HTTP_BODY_READ = 4,
  HTTP_BODY_WRITE = 5,
  HTTP_WRITE = 6,       // sending from a mapping
  HTTP_FILE_READ = 7,   // reading the next chunk of a large file
  HTTP_FILE_WRITE = 8,  // sending that chunk
  HTTP_DONE = 9,        // flushing the final output
  HTTP_DEAD = 10,
};

// Methods.
enum { HTTP_M_GET = 1, HTTP_M_HEAD = 2, HTTP_M_POST = 4 };

// Keep-alive.
enum { HTTP_KA_INACTIVE = 0, HTTP_KA_STOPPED = 1, HTTP_KA_ACTIVE = 2 };

// Multipart phases of a body without the key.
enum {
  HTTP_MP_HEADER = 0,  // the part header with the file name is not taken yet
  HTTP_MP_DATA = 1,    // file data up to the closing delimiter
  HTTP_MP_TAIL = 2,    // after the delimiter: read and dropped
};

// Step results.
enum { HTTP_STEP_BLOCK = -1, HTTP_STEP_END = 0, HTTP_STEP_PROGRESS = 1 };

struct http_mmap_entry {
  dev_t dev;
  ino_t ino;
  off_t size;
  char *mmap;
  int32_t use_count;
};

struct http_request {
  int fd;
  int32_t state;
  uint32_t time_last;  // last activity, server clock seconds
  uint32_t
      time_accepted;     // when the connection was accepted (the header's deadline counts from it)
  uint32_t remote_addr;  // IPv4 address in network order, counted while counted is 1
  int32_t counted;
  int32_t poll_ready;  // the last poll reported the descriptor the request waits on
  char *pathname;      // heap: document root + URI
  int32_t simple;      // 1 for HTTP/0.9
  int32_t keepalive;
  int32_t kacount;

  // Upload.
  int32_t file_number;
  char file_name[HTTP_FILE_NAME_SIZE];
  uint64_t last_report_bytes;
  int32_t part_header_len;
  int32_t content_range_seen;

  int data_fd;        // a file larger than the mapping limit being sent
  uint64_t filesize;  // size of the file being sent, or the upload's total
  uint64_t filepos;   // bytes sent, or bytes of the upload received
  char *data_mem;     // mapping of a small file
  int32_t method;

  char *logline;      // the request line
  char *header_line;  // start of the line being scanned
  char *header_end;   // its first CR or LF
  int32_t parse_pos;
  int32_t client_stream_pos;  // bytes in the input buffer
  int32_t buffer_start;
  int32_t buffer_end;
  char *http_version;
  int32_t response_status;
  char *if_modified_since;
  int64_t last_modified;
  char local_ip_addr[1025];
  char remote_ip_addr[1025];
  int32_t remote_port;
  int32_t cgi_env_index;
  char *cgi_env[HTTP_HEADER_SLOTS];
  char *header_user_agent;
  char *header_referer;
  int upload_fd;
  char *content_type;
  char *content_length;
  char *content_range;
  char *key;  // Cookie value beginning with "KEY=", whole
  http_mmap_entry *mmap_entry;

  // The raw URI text of the request line (the key upload names its file with it).
  int32_t raw_uri_offset;
  int32_t raw_uri_length;

  // Body of a POST: unwritten bytes in body[body_start, body_end).
  int32_t body_start;
  int32_t body_end;
  int32_t mp_phase;
  int32_t boundary_len;
  char boundary[HTTP_MAX_BOUNDARY + 5];  // "\r\n--" + boundary: the closing delimiter

  http_request *next;
  http_request *prev;
  int32_t list;  // which list holds the record: 0 none, 1 ready, 2 blocked, 3 free

  char buffer[HTTP_BUFFER_SIZE + 1];  // output
  char request_uri[HTTP_MAX_URI + 1];
  char client_stream[HTTP_BUFFER_SIZE];  // input
  char body[HTTP_BUFFER_SIZE];
};

// Server-wide state. The fields above `thread_mutex` are owned by the server thread while it
// runs and by the UI thread while it does not.
struct http_server {
  char document_root[HTTP_MAX_PATH + 1];
  char upload_folder[HTTP_MAX_PATH + 1];
  int listen_fd = -1;
  std::atomic<int> wake_fd{-1};  // eventfd that stop and http_wake_server write to
  int32_t max_connections;
  int32_t total_connections;
  int32_t pending_accept;
  int32_t error_responses;
  uint32_t current_time;
  http_request *request_ready;
  http_request *request_block;
  http_request *request_free;
  // What the next poll waits for: the listening socket, the wake descriptor and one entry per
  // blocked request (poll_owner names it; null for the first two).
  struct pollfd *poll_fds;
  http_request **poll_owner;
  int32_t poll_count;
  int32_t poll_capacity;
  http_mmap_entry mmap_list[HTTP_MAP_SLOTS];
  int32_t mmap_used;

  // Uploads (server thread).
  int32_t file_counter;  // never reset
  uint32_t last_report_second;
  http_file_event event;

  // Shared with the UI thread.
  std::atomic<int32_t> port{HTTP_FIRST_PORT};
  std::atomic<bool> any_port{false};      // tests: bind whatever port is free
  std::atomic<uint32_t> bind_address{0};  // IPv4 address in network order; 0 every interface
  std::atomic<int32_t> stop_flag{0};
  std::atomic<uint32_t (*)(void)> clock{nullptr};
  std::atomic<int (*)(const char *, struct statfs *)> statfs_fn{nullptr};
  std::atomic<ssize_t (*)(int, const void *, size_t)> write_fn{nullptr};
  std::mutex setter_mutex;  // guards the callback, its word and the connection code
  http_server_callback callback = nullptr;
  uintptr_t user_word = 0;
  char connection_code[256];
};

extern http_server g_http;

// Logging to the standard error stream.
void http_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
uint32_t http_now(void);

// Lists (http_server.cpp).
void http_block_request(http_request *req);
void http_ready_request(http_request *req);

// The loop's steps on one connection, which the fuzz target drives without the poll loop
// (http_server.cpp). A cleared record, on no list, for the caller to give a descriptor and a
// state (null when memory is short); one step of its request (a step result); and the end of
// its request: true when the record was released (its descriptor closed), false when it first
// flushes its output (state 9: step it on).
http_request *http_new_request(void);
int32_t http_run_step(http_request *req);
bool http_end_request(http_request *req);

// Header parsing (http_parse.cpp). Each returns a step result.
int32_t http_read_header(http_request *req);
int32_t http_process_logline(http_request *req);
int32_t http_process_option_line(http_request *req);
int32_t http_process_header_end(http_request *req);
// Decodes %XX escapes in place; '?' and '#' end the path. 0 on success, -1 for a '%' without
// two following characters.
int32_t http_unescape_uri(char *uri, char **query);
// Drops every run of "/", "./" and "../" after a '/', and a final "." or ".." segment.
void http_clean_pathname(char *pathname);
const char *http_get_mime_type(const char *uri);
// Writes the 29-character RFC 1123 date and a NUL into out (at least 30 bytes).
void http_rfc1123_time(int64_t seconds, char *out);
// Escapes into out (out_size bytes with the NUL); -1 when it does not fit.
int32_t http_escape_html(const char *text, char *out, size_t out_size);
int32_t http_escape_uri(const char *text, char *out, size_t out_size);

// Replies (http_reply.cpp). Each appends to the output buffer; an overflow ends the request.
int32_t http_req_write(http_request *req, const char *text);
int32_t http_req_write_bytes(http_request *req, const char *data, size_t length);
// 1 all sent, -1 would block, 0 failed (request ends).
int32_t http_req_flush(http_request *req);
void http_send_r_request_ok(http_request *req);
void http_send_r_moved_perm(http_request *req, const char *url);
void http_send_r_bad_request(http_request *req);
void http_send_r_forbidden(http_request *req);
void http_send_r_not_found(http_request *req);
void http_send_r_error(http_request *req);
void http_send_r_not_implemented(http_request *req);
void http_send_r_unavailable(http_request *req);
// The numbered refusal of an upload; for "25607" the size already on the device, else null.
void http_send_r_upload_refusal(http_request *req, const char *code,
                                const uint64_t *size_on_device);

// Static files (http_static.cpp).
int32_t http_init_get(http_request *req);
int32_t http_process_get(http_request *req);
int32_t http_io_shuffle_read(http_request *req);
int32_t http_io_shuffle_write(http_request *req);
void http_release_mmap(http_mmap_entry *entry);

// Uploads (http_upload.cpp).
int32_t http_init_post(http_request *req);
int32_t http_read_body(http_request *req);
int32_t http_write_body(http_request *req);
// An upload idle for too long: deletes a partial multipart file and raises the lost event.
void http_upload_timed_out(http_request *req);
void http_close_upload(http_request *req);
