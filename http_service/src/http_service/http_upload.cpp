// Uploads: a POST stores its body as a file in the upload folder and reports its course through
// the upload callback. Two senders: the upload page (a multipart body whose part header names
// the file) and the PC client (Cookie "KEY=...", a raw body named by the request path, resumed
// with Content-Range). Refusals are 400 replies whose body is a five-digit code.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/qv_string.h"
#include "http_service/http_internal.h"
#include "http_service/upload_parse.h"

namespace {

constexpr uint64_t kReserveKiB = 102400;
constexpr uint64_t kProgressBytes = 2097152;

const char kNoSpace[] = "25603";
const char kExists[] = "25604";
const char kBadName[] = "25605";
const char kPartial[] = "25607";

bool has_key(const http_request *req) {
  return req->key != nullptr;
}
bool has_file(const http_request *req) {
  return req->upload_fd >= 0;
}

// "%s/%s" of the upload folder and the request's file name.
void upload_path(const http_request *req, char *out, size_t size) {
  qv_snprintf(out, static_cast<int32_t>(size), "%s/%s", g_http.upload_folder, req->file_name);
}

void raise_event(http_request *req, int32_t code, int32_t refusal = 0) {
  http_file_event &ev = g_http.event;
  ev.event = code;
  ev.file_number = req->file_number;
  if (req->file_name[0] != '\0') qv_strncpy(ev.file_name, req->file_name, sizeof ev.file_name);
  ev.total = req->filesize;
  ev.received = req->filepos;
  ev.mode = has_key(req) ? HTTP_UPLOAD_KEY : HTTP_UPLOAD_MULTIPART;
  ev.reserved = refusal;
  http_server_callback callback;
  {
    std::lock_guard<std::mutex> lock(g_http.setter_mutex);
    callback = g_http.callback;
    ev.user_word = g_http.user_word;
  }
  if (callback != nullptr) callback(&ev);
}

// Free KiB of the upload folder's file system. 1 with the value; 0 when it cannot be queried;
// -1 when a file system of small blocks has fewer than 1,024 blocks left.
int32_t free_kib(uint64_t *kib) {
  struct statfs st;
  auto query = g_http.statfs_fn.load(std::memory_order_acquire);
  int ret = query != nullptr ? query(g_http.upload_folder, &st) : statfs(g_http.upload_folder, &st);
  if (ret != 0) return 0;
  uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
  uint64_t bavail = static_cast<uint64_t>(st.f_bavail);
  if (bsize >= 1024) {
    *kib = (bsize / 1024) * bavail;
  } else {
    if (bavail < 1024) return -1;
    *kib = bsize * (bavail / 1024);
  }
  return 1;
}

bool enough_space(uint64_t kib, uint64_t total) {
  return kib >= total / 1024 + kReserveKiB;
}

// A refusal of a named file is reported after its reply, so that the transfer window can tell
// the person why nothing arrived.
void report_refusal(http_request *req, const char *code) {
  if (req->file_name[0] == '\0' || has_file(req)) return;
  raise_event(req, HTTP_FILE_REFUSED, atoi(code));
}

void refuse(http_request *req, const char *code) {
  http_send_r_upload_refusal(req, code, nullptr);
  report_refusal(req, code);
}

// The PC client sends the rest with a Content-Range after this answer: that is no refusal to
// report. The upload page cannot continue a file, so for it the name is taken.
void refuse_partial(http_request *req, uint64_t size) {
  http_send_r_upload_refusal(req, kPartial, &size);
  if (!has_key(req)) report_refusal(req, kPartial);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes every %XX of a name (the query is part of a raw name); returns the length.
size_t decode_name(const char *name, char *out) {
  size_t n = 0;
  for (const char *p = name; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] != '\0' && hex_digit(p[1]) >= 0 && hex_digit(p[2]) >= 0) {
      out[n++] = static_cast<char>(hex_digit(p[1]) * 16 + hex_digit(p[2]));
      p += 2;
    } else {
      out[n++] = *p;
    }
  }
  out[n] = '\0';
  return n;
}

// A name from outside must stay a plain file name inside the upload folder; a long one is
// shortened. length is the name's length as it arrived, so that a NUL byte inside it (which
// would cut the stored name short) is refused like any other control byte. false when refused.
bool accept_name(http_request *req, size_t length) {
  if (!http_is_upload_name_valid(req->file_name, length)) return false;
  char decoded[HTTP_FILE_NAME_SIZE];
  size_t decoded_len = decode_name(req->file_name, decoded);
  if (has_key(req) && !http_is_upload_name_valid(decoded, decoded_len)) return false;
  return http_shorten_upload_name(req->file_name) == 0;
}

// The start of a Content-Range value ("bytes 1000-4999/5000"); -1 when it has none.
int32_t range_start(const char *value, uint64_t *start) {
  if (value == nullptr) return -1;
  while (*value == ' ' || *value == '\t') ++value;
  if (strncasecmp(value, "bytes", 5) == 0) value += 5;
  while (*value == ' ' || *value == '=') ++value;
  size_t digits = std::strspn(value, "0123456789");
  if (digits == 0 || digits > 20) return -1;
  return qv_str_to_u64(value, static_cast<int32_t>(digits), start) == 0 ? 0 : -1;
}

void take_file(http_request *req, int fd, int32_t event) {
  req->upload_fd = fd;
  req->file_number = g_http.file_counter++;
  raise_event(req, event);
}

// Creates the named file at the end of the header, or reopens an existing one to resume a key
// upload. A step result; a refusal has been written when it ends.
int32_t open_at_header_end(http_request *req, uint64_t kib) {
  char path[HTTP_MAX_PATH + HTTP_FILE_NAME_SIZE + 2];
  upload_path(req, path, sizeof path);
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    uint64_t start = 0;
    if (has_key(req) && req->content_range_seen &&
        (range_start(req->content_range, &start) != 0 || start != 0)) {
      // A continuation of a file that is not here: the PC client must start again from 0.
      close(fd);
      unlink(path);
      refuse_partial(req, 0);
      return HTTP_STEP_END;
    }
    if (!enough_space(kib, req->filesize)) {
      close(fd);
      unlink(path);
      refuse(req, kNoSpace);
      return HTTP_STEP_END;
    }
    take_file(req, fd, HTTP_FILE_CREATED);
    return HTTP_STEP_PROGRESS;
  }
  if (errno != EEXIST) {
    refuse(req, kBadName);
    return HTTP_STEP_END;
  }

  fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    refuse(req, kBadName);
    return HTTP_STEP_END;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Only the PC client continues an upload; a multipart body carries the whole file.
  if (!req->content_range_seen || !has_key(req)) {
    close(fd);
    if (size < req->filesize) {
      refuse_partial(req, size);
    } else {
      refuse(req, kExists);
    }
    return HTTP_STEP_END;
  }
  uint64_t start = 0;
  if (range_start(req->content_range, &start) != 0 || start != size) {
    close(fd);
    refuse_partial(req, size);
    return HTTP_STEP_END;
  }
  if (!enough_space(kib, req->filesize)) {
    close(fd);
    refuse(req, kNoSpace);
    return HTTP_STEP_END;
  }
  req->filesize += size;
  req->filepos = size;
  take_file(req, fd, HTTP_FILE_RESUMED);
  return HTTP_STEP_PROGRESS;
}

// Takes the file name of a multipart body from the data at hand.
// 1 named; 0 the part header is not complete yet; -1 refused or ended (reply written if any).
int32_t take_multipart_name(http_request *req) {
  const char *data = req->body + req->body_start;
  size_t at_hand = static_cast<size_t>(req->body_end - req->body_start);
  // A body that does not open with the declared boundary is not the upload page's form: no
  // part of it is taken.
  int32_t opening =
      http_multipart_opening(data, at_hand, req->boundary, static_cast<size_t>(req->boundary_len));
  if (opening < 0) {
    http_log("multipart body without its opening boundary");
    http_send_r_bad_request(req);
    return -1;
  }
  int32_t header_len = 0;
  size_t name_len = 0;
  int32_t ret = opening == 0
                    ? 0
                    : http_multipart_part_header(data, at_hand, req->file_name,
                                                 sizeof req->file_name, &name_len, &header_len);
  if (ret == 0) {
    bool more_room = req->body_end - req->body_start < HTTP_BUFFER_SIZE;
    bool more_body = req->filepos + at_hand < req->filesize;
    if (more_room && more_body) return 0;
    return -1;  // the marks are not there: ended without a reply
  }
  if (ret < 0 || !accept_name(req, name_len)) {
    req->file_name[0] = '\0';
    refuse(req, kBadName);
    return -1;
  }
  req->part_header_len = header_len;
  return 1;
}

// The upload failed: a multipart file is deleted (the PC client continues a key upload later),
// then the event is raised.
void lose_upload(http_request *req, int32_t event) {
  if (!has_file(req)) return;
  if (!has_key(req)) {
    char path[HTTP_MAX_PATH + HTTP_FILE_NAME_SIZE + 2];
    upload_path(req, path, sizeof path);
    close(req->upload_fd);
    req->upload_fd = -1;
    unlink(path);
  }
  raise_event(req, event);
}

void report_progress(http_request *req) {
  uint32_t now = http_now();
  if (now != g_http.last_report_second || req->filepos - req->last_report_bytes > kProgressBytes) {
    g_http.last_report_second = now;
    req->last_report_bytes = req->filepos;
    raise_event(req, HTTP_FILE_PROGRESS);
  }
}

int32_t finish_upload(http_request *req) {
  if (!has_key(req) && req->mp_phase != HTTP_MP_TAIL) {
    // The body ended without its closing delimiter: not a whole file.
    lose_upload(req, HTTP_FILE_LOST);
    http_send_r_bad_request(req);
    return HTTP_STEP_END;
  }
  raise_event(req, HTTP_FILE_FINISHED);
  http_send_r_request_ok(req);
  return HTTP_STEP_END;
}

// Moves the unwritten bytes to the front of the body buffer.
void compact_body(http_request *req) {
  if (req->body_start == 0) return;
  int32_t n = req->body_end - req->body_start;
  if (n > 0) std::memmove(req->body, req->body + req->body_start, static_cast<size_t>(n));
  req->body_start = 0;
  req->body_end = n;
}

int32_t wait_for_body(http_request *req) {
  compact_body(req);
  req->state = HTTP_BODY_READ;
  return HTTP_STEP_PROGRESS;
}

}  // namespace

int32_t http_init_post(http_request *req) {
  req->state = HTTP_BODY_WRITE;
  if (req->content_length == nullptr) {
    http_log("Unknown Content-Length POST!");
    http_send_r_bad_request(req);
    return HTTP_STEP_END;
  }
  uint64_t total = 0;
  int32_t cl_len = static_cast<int32_t>(qv_strlen(req->content_length));
  if (cl_len == 0 || qv_str_to_u64(req->content_length, cl_len, &total) != 0 || total == 0) {
    http_log("Invalid Content-Length [%s] on POST!", req->content_length);
    http_send_r_bad_request(req);
    return HTTP_STEP_END;
  }
  req->filesize = total;
  req->filepos = 0;

  // The bytes after the header are the body's first data; any surplus is ignored.
  uint64_t leftover = static_cast<uint64_t>(req->client_stream_pos - req->parse_pos);
  size_t first = static_cast<size_t>(std::min<uint64_t>(leftover, total));
  std::memcpy(req->body, req->client_stream + req->parse_pos, first);
  req->body_start = 0;
  req->body_end = static_cast<int32_t>(first);

  if (!has_key(req) && http_multipart_delimiter(req->content_type, req->boundary,
                                                sizeof req->boundary, &req->boundary_len) != 0) {
    http_send_r_bad_request(req);  // not a multipart body with a boundary
    return HTTP_STEP_END;
  }

  uint64_t kib = 0;
  int32_t space = free_kib(&kib);
  if (space == 0) {
    http_send_r_bad_request(req);
    return HTTP_STEP_END;
  }
  if (space < 0) return HTTP_STEP_END;

  if (has_key(req)) {
    const char *raw = req->client_stream + req->raw_uri_offset;
    int32_t raw_len = req->raw_uri_length;
    if (raw_len > 0 && raw[0] == '/') {
      ++raw;
      --raw_len;
    }
    if (raw_len >= HTTP_FILE_NAME_SIZE) {
      refuse(req, kBadName);
      return HTTP_STEP_END;
    }
    std::memcpy(req->file_name, raw, static_cast<size_t>(raw_len));
    req->file_name[raw_len] = '\0';
    if (!accept_name(req, static_cast<size_t>(raw_len))) {
      req->file_name[0] = '\0';
      refuse(req, kBadName);
      return HTTP_STEP_END;
    }
  } else {
    if (req->body_end == 0) return HTTP_STEP_PROGRESS;  // named at the first write
    int32_t named = take_multipart_name(req);
    if (named == 0) return HTTP_STEP_PROGRESS;  // the part header is still arriving
    if (named < 0) return HTTP_STEP_END;
  }
  return open_at_header_end(req, kib);
}

// State 4: read more of the body, never past its total or the body buffer.
int32_t http_read_body(http_request *req) {
  uint64_t at_hand = static_cast<uint64_t>(req->body_end - req->body_start);
  uint64_t left = req->filesize - req->filepos - at_hand;
  compact_body(req);
  size_t room = HTTP_BUFFER_SIZE - static_cast<size_t>(req->body_end);
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, room));
  if (want == 0) {
    req->state = HTTP_BODY_WRITE;
    return HTTP_STEP_PROGRESS;
  }
  ssize_t n = read(req->fd, req->body + req->body_end, want);
  if (n < 0) {
    if (errno == EINTR) return HTTP_STEP_PROGRESS;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return HTTP_STEP_BLOCK;
    lose_upload(req, HTTP_FILE_LOST);
    http_log("read body: %s", std::strerror(errno));
    http_send_r_error(req);
    return HTTP_STEP_END;
  }
  if (n == 0) {
    lose_upload(req, HTTP_FILE_LOST);
    http_log("Premature end of body!!");
    http_send_r_bad_request(req);
    return HTTP_STEP_END;
  }
  req->body_end += static_cast<int32_t>(n);
  req->state = HTTP_BODY_WRITE;
  return HTTP_STEP_PROGRESS;
}

// State 5: name the file if the multipart header just arrived, skip the part header, and
// write the file data at hand.
int32_t http_write_body(http_request *req) {
  uint64_t left = req->filesize - req->filepos;
  if (static_cast<uint64_t>(req->body_end - req->body_start) > left) {
    req->body_end = req->body_start + static_cast<int32_t>(left);
  }
  if (req->body_end == req->body_start) {
    req->body_start = req->body_end = 0;
    if (req->filepos < req->filesize) {
      req->state = HTTP_BODY_READ;
      return HTTP_STEP_PROGRESS;
    }
    return finish_upload(req);
  }

  if (!has_key(req) && !has_file(req)) {
    int32_t named = take_multipart_name(req);
    if (named == 0) return wait_for_body(req);
    if (named < 0) return HTTP_STEP_END;
    char path[HTTP_MAX_PATH + HTTP_FILE_NAME_SIZE + 2];
    upload_path(req, path, sizeof path);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      refuse(req, errno == EEXIST ? kExists : kBadName);
      req->file_name[0] = '\0';
      return HTTP_STEP_END;
    }
    take_file(req, fd, HTTP_FILE_CREATED);
  }

  if (!has_key(req) && req->mp_phase == HTTP_MP_HEADER) {
    // The part header counts as received but is not part of the file.
    req->body_start += req->part_header_len;
    req->filepos += static_cast<uint64_t>(req->part_header_len);
    req->mp_phase = HTTP_MP_DATA;
    if (req->body_start == req->body_end) return wait_for_body(req);
  }

  const char *data = req->body + req->body_start;
  size_t at_hand = static_cast<size_t>(req->body_end - req->body_start);
  size_t chunk = at_hand;
  int32_t found = 0;
  if (!has_key(req)) {
    if (req->mp_phase == HTTP_MP_TAIL) {
      // The closing part and anything after it is read and dropped.
      req->filepos += at_hand;
      req->body_start = req->body_end = 0;
      if (req->filepos < req->filesize) return wait_for_body(req);
      return finish_upload(req);
    }
    chunk = http_multipart_scan(data, at_hand, req->boundary,
                                static_cast<size_t>(req->boundary_len), &found);
    if (chunk == 0 && found) {
      req->mp_phase = HTTP_MP_TAIL;
      return HTTP_STEP_PROGRESS;
    }
    if (chunk == 0) {
      // Only the possible start of the delimiter is at hand.
      if (req->filepos + at_hand < req->filesize) return wait_for_body(req);
      return finish_upload(req);  // ended inside what looked like the delimiter
    }
  }

  auto write_fn = g_http.write_fn.load(std::memory_order_acquire);
  ssize_t written = write_fn != nullptr ? write_fn(req->upload_fd, data, chunk)
                                        : write(req->upload_fd, data, chunk);
  if (written < 0) {
    int err = errno;
    if (err == EINTR) return HTTP_STEP_PROGRESS;
    lose_upload(req, HTTP_FILE_WRITE_FAILED);
    http_log("write body: errno %d", err);
    if (err == ENOSPC) {
      http_send_r_bad_request(req);
    } else {
      http_send_r_error(req);
    }
    return HTTP_STEP_END;
  }
  req->body_start += static_cast<int32_t>(written);
  req->filepos += static_cast<uint64_t>(written);
  if (found && static_cast<size_t>(written) == chunk) req->mp_phase = HTTP_MP_TAIL;
  report_progress(req);

  if (req->body_start == req->body_end) {
    req->body_start = req->body_end = 0;
    if (req->filepos == req->filesize) return finish_upload(req);
    req->state = HTTP_BODY_READ;
  } else if (!found && !has_key(req) && static_cast<size_t>(written) == chunk) {
    // What is left may begin the delimiter: wait for the bytes that decide.
    if (req->filepos + (at_hand - chunk) < req->filesize) return wait_for_body(req);
  }
  return HTTP_STEP_PROGRESS;
}

void http_upload_timed_out(http_request *req) {
  if (req->state != HTTP_BODY_READ && req->state != HTTP_BODY_WRITE) return;
  lose_upload(req, HTTP_FILE_LOST);
}

void http_close_upload(http_request *req) {
  if (req->upload_fd >= 0) close(req->upload_fd);
  req->upload_fd = -1;
}
