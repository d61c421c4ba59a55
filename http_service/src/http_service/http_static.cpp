// Serving GET and HEAD from the document root: small files from a shared read-only mapping,
// larger ones streamed through the output buffer.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http_service/http_internal.h"

namespace {

// Looks the file up in the mapping cache, or maps it into the first free slot met.
// Null with errno set when it cannot be mapped.
http_mmap_entry *find_mmap(int fd, const struct stat *st) {
  // The low byte of the inode number picks the first slot to try: inode 0x1234 starts at slot
  // 0x34, which is 52. A taken slot moves the search on by one, wrapping at the end of the table.
  int32_t start = static_cast<int32_t>(st->st_ino & 0xFF);
  int32_t i = start;
  http_mmap_entry *empty = nullptr;
  do {
    http_mmap_entry *e = &g_http.mmap_list[i];
    // The first free slot ends the search, so a matching entry beyond it goes unseen. The file
    // then gets a second mapping with a use count of its own.
    if (e->use_count == 0) {
      empty = e;
      break;
    }
    // The size is compared too, because a file that has grown or shrunk since it was mapped needs
    // a mapping of its new length.
    if (e->dev == st->st_dev && e->ino == st->st_ino && e->size == st->st_size) {
      ++e->use_count;
      return e;
    }
    i = (i + 1) % HTTP_MAP_SLOTS;
  } while (i != start);

  if (empty == nullptr || g_http.mmap_used > HTTP_MAP_MAX_USED) {
    // mmap is not called on this path, so errno is set by hand; send_open_error turns ENFILE into
    // a 400.
    errno = ENFILE;
    return nullptr;
  }
  void *m = mmap(nullptr, static_cast<size_t>(st->st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) return nullptr;
  empty->dev = st->st_dev;
  empty->ino = st->st_ino;
  empty->size = st->st_size;
  empty->mmap = static_cast<char *>(m);
  empty->use_count = 1;
  ++g_http.mmap_used;
  return empty;
}

// 404 for a missing file, 403 for a refused one, 400 for anything else.
void send_open_error(http_request *req, int err) {
  if (err == ENOENT) {
    http_send_r_not_found(req);
  } else if (err == EACCES) {
    http_send_r_forbidden(req);
  } else {
    http_log("document open: %s", std::strerror(err));
    http_send_r_bad_request(req);
  }
}

}  // namespace

// Gives back one use taken by find_mmap. The last one unmaps the file, which needs the stored size
// before it is cleared, and a use count of 0 marks the slot free again.
void http_release_mmap(http_mmap_entry *entry) {
  if (entry == nullptr || entry->use_count <= 0) return;
  if (--entry->use_count == 0) {
    munmap(entry->mmap, static_cast<size_t>(entry->size));
    entry->mmap = nullptr;
    entry->dev = 0;
    entry->ino = 0;
    entry->size = 0;
    --g_http.mmap_used;
  }
}

// Opens the document and picks the way to send it. HTTP_STEP_END means that nothing is left to
// send from the file; otherwise the new state names the step that carries on.
int32_t http_init_get(http_request *req) {
  int fd = open(req->pathname, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    send_open_error(req, errno);
    return HTTP_STEP_END;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    close(fd);
    send_open_error(req, err);
    return HTTP_STEP_END;
  }

  if (S_ISDIR(st.st_mode)) {
    close(fd);
    size_t len = std::strlen(req->pathname);
    // Without the final slash a browser would resolve the page's relative links against the parent
    // folder, so /help is redirected to /help/.
    if (len == 0 || req->pathname[len - 1] != '/') {
      char url[HTTP_MAX_URI + 1200];
      std::snprintf(url, sizeof url, "http://%s:%d%s/", req->local_ip_addr,
                    g_http.port.load(std::memory_order_acquire), req->request_uri);
      http_send_r_moved_perm(req, url);
      return HTTP_STEP_END;
    }
    // sizeof counts the terminating zero: a path of 5 characters needs 5 + 11 = 16 bytes.
    char *index = static_cast<char *>(std::malloc(len + sizeof "index.html"));
    if (index == nullptr) {
      http_send_r_error(req);
      return HTTP_STEP_END;
    }
    std::memcpy(index, req->pathname, len);
    std::memcpy(index + len, "index.html", sizeof "index.html");
    std::free(req->pathname);
    req->pathname = index;
    fd = open(req->pathname, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // A folder without an index page is answered with 403, not 404.
      if (err == EACCES || err == ENOENT) {
        http_send_r_forbidden(req);
      } else {
        http_send_r_not_found(req);
      }
      return HTTP_STEP_END;
    }
    std::strcpy(req->request_uri, "index.html");
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      http_send_r_forbidden(req);
      return HTTP_STEP_END;
    }
  }

  req->filesize = static_cast<uint64_t>(st.st_size);
  req->last_modified = st.st_mtime;

  // An empty file must be answered here, since mmap rejects a length of 0.
  if (req->method == HTTP_M_HEAD || req->filesize == 0) {
    close(fd);
    http_send_r_request_ok(req);
    return HTTP_STEP_END;
  }

  if (req->filesize > HTTP_MAP_LIMIT) {
    http_send_r_request_ok(req);
    // The descriptor stays open, as http_io_shuffle_read reads from it in later turns.
    req->data_fd = fd;
    req->filepos = 0;
    req->state = HTTP_FILE_READ;
    return HTTP_STEP_PROGRESS;
  }

  req->mmap_entry = find_mmap(fd, &st);
  int err = errno;
  // The mapping outlives its descriptor.
  close(fd);
  if (req->mmap_entry == nullptr) {
    send_open_error(req, err);
    return HTTP_STEP_END;
  }
  req->data_mem = req->mmap_entry->mmap;
  http_send_r_request_ok(req);
  // Without this check the state set below would overwrite HTTP_DEAD.
  if (req->state == HTTP_DEAD) return HTTP_STEP_END;

  // The start of the file fills what the header left free in the buffer. If 300 bytes are free, a
  // 200-byte file is finished here, while a 1,000-byte file continues in HTTP_WRITE from position
  // 300.
  size_t room = HTTP_BUFFER_SIZE - static_cast<size_t>(req->buffer_end);
  size_t n = std::min<uint64_t>(room, req->filesize);
  http_req_write_bytes(req, req->data_mem, n);
  req->filepos = n;
  if (req->filepos == req->filesize) {
    req->state = HTTP_DONE;
    return HTTP_STEP_PROGRESS;
  }
  req->state = HTTP_WRITE;
  return HTTP_STEP_PROGRESS;
}

// State 6: the rest of a mapped file, at most one buffer's worth per write.
int32_t http_process_get(http_request *req) {
  uint64_t left = req->filesize - req->filepos;
  size_t n = static_cast<size_t>(std::min<uint64_t>(left, HTTP_BUFFER_SIZE));
  // MSG_NOSIGNAL turns a connection closed by the peer into an error result; a SIGPIPE would by
  // default end the whole process.
  ssize_t sent = send(req->fd, req->data_mem + req->filepos, n, MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno == EINTR) return HTTP_STEP_PROGRESS;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return HTTP_STEP_BLOCK;
    return HTTP_STEP_END;
  }
  // Only the bytes actually taken are counted, so a short send resumes at the first unsent byte.
  req->filepos += static_cast<uint64_t>(sent);
  return req->filepos >= req->filesize ? HTTP_STEP_END : HTTP_STEP_PROGRESS;
}

// State 7: the next chunk of a large file into the free part of the output buffer.
int32_t http_io_shuffle_read(http_request *req) {
  size_t room = HTTP_BUFFER_SIZE - static_cast<size_t>(req->buffer_end);
  uint64_t left = req->filesize - req->filepos;
  size_t want = static_cast<size_t>(std::min<uint64_t>(room, left));
  // Either the buffer is full or the whole file has been read; what is buffered has to go out
  // first.
  if (want == 0) {
    req->state = HTTP_FILE_WRITE;
    return HTTP_STEP_PROGRESS;
  }
  ssize_t n = read(req->data_fd, req->buffer + req->buffer_end, want);
  if (n < 0) {
    if (errno == EINTR) return HTTP_STEP_PROGRESS;
    http_log("file read: %s", std::strerror(errno));
    return HTTP_STEP_END;
  }
  if (n == 0) return HTTP_STEP_END;  // the file shrank under us
  req->buffer_end += static_cast<int32_t>(n);
  req->filepos += static_cast<uint64_t>(n);
  req->state = HTTP_FILE_WRITE;
  return HTTP_STEP_PROGRESS;
}

// State 8: send the chunk; the file ends the request at its end.
int32_t http_io_shuffle_write(http_request *req) {
  int32_t ret = http_req_flush(req);
  // The state stays HTTP_FILE_WRITE, so the next turn flushes again before more is read.
  if (ret < 0) return HTTP_STEP_BLOCK;
  if (ret == 0) return HTTP_STEP_END;
  // filepos counts bytes read into the buffer, not bytes sent. It reaches filesize while the last
  // chunk is still waiting, so the end is tested only after the flush.
  if (req->filepos >= req->filesize) return HTTP_STEP_END;
  req->state = HTTP_FILE_READ;
  return HTTP_STEP_PROGRESS;
}
