// The transfer server's life and loop: start and stop, the poll loop over non-blocking
// sockets, accepting connections, the ready and blocked lists, and releasing requests.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "common/qv_debug_log.h"
#include "http_service/http_internal.h"
#include "http_service/http_server_seams.h"
#include "interface/qv_thread.h"

// Runs an HTTP server on one thread that serves its connections in turns around poll.
// http_start_server binds the listening socket, creates the wake descriptor and starts
// server_loop; http_stop_server sets the stop flag, wakes the loop and then frees what the thread
// used. A request record is linked into one list at a time: run_step takes a ready request one
// step further, and the result keeps it ready, blocks it until poll reports its descriptor, or
// ends it. Ended records go to the free list for reuse. g_http holds the shared state, which the
// setters reach through atomics or setter_mutex.
http_server g_http;

namespace {

enum { LIST_NONE = 0, LIST_READY = 1, LIST_BLOCK = 2, LIST_FREE = 3 };

QV_TASK_ID g_thread;
constexpr uint32_t kThreadStack = 256 * 1024;
bool g_thread_running = false;  // UI thread only
// Open connections per remote IPv4 address (server thread).
std::unordered_map<uint32_t, int32_t> g_per_address;

// Counts from a clock that setting the system time does not move, so a changed date cannot expire
// connections or keep them alive.
uint32_t monotonic_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec);
}

// Returns the address of the head pointer, so that enqueue and dequeue can replace the head
// itself. LIST_NONE gives null, which makes dequeue do nothing for a record in no list.
http_request **list_head(int32_t list) {
  switch (list) {
    case LIST_READY:
      return &g_http.request_ready;
    case LIST_BLOCK:
      return &g_http.request_block;
    case LIST_FREE:
      return &g_http.request_free;
    default:
      return nullptr;
  }
}

// Inserts at the head and overwrites both links, so the record must already be out of any other
// list. A loop walking a list forward does not meet records added this way during the walk.
void enqueue(int32_t list, http_request *req) {
  http_request **head = list_head(list);
  req->prev = nullptr;
  req->next = *head;
  if (*head != nullptr) (*head)->prev = req;
  *head = req;
  req->list = list;
}

void dequeue(http_request *req) {
  http_request **head = list_head(req->list);
  if (head == nullptr) return;
  if (req->prev != nullptr) {
    req->prev->next = req->next;
  } else {
    *head = req->next;
  }
  if (req->next != nullptr) req->next->prev = req->prev;
  req->next = req->prev = nullptr;
  req->list = LIST_NONE;
}

// Adds a descriptor to the next poll. false when no room could be made.
bool watch_fd(int fd, bool for_write, http_request *owner) {
  if (fd < 0) return false;
  // The two arrays are parallel: entry i of poll_owner belongs to entry i of poll_fds. They grow
  // together from 64 to 128, 256 and so on.
  if (g_http.poll_count == g_http.poll_capacity) {
    int32_t capacity = g_http.poll_capacity > 0 ? g_http.poll_capacity * 2 : 64;
    auto *fds = static_cast<struct pollfd *>(
        std::realloc(g_http.poll_fds, sizeof(struct pollfd) * static_cast<size_t>(capacity)));
    if (fds == nullptr) return false;
    // Stored at once because realloc may have moved the block. poll_capacity changes only after
    // both arrays have grown, so if the second one fails the old capacity still holds for both and
    // a later call tries again.
    g_http.poll_fds = fds;
    auto *owners = static_cast<http_request **>(
        std::realloc(g_http.poll_owner, sizeof(http_request *) * static_cast<size_t>(capacity)));
    if (owners == nullptr) return false;
    g_http.poll_owner = owners;
    g_http.poll_capacity = capacity;
  }
  struct pollfd &p = g_http.poll_fds[g_http.poll_count];
  p.fd = fd;
  p.events = for_write ? POLLOUT : POLLIN;
  p.revents = 0;
  g_http.poll_owner[g_http.poll_count] = owner;
  ++g_http.poll_count;
  return true;
}

void uncount_address(http_request *req) {
  // The counted flag makes the decrement happen once per connection. Entries that fall to 0 are
  // erased, so the map holds only addresses with open connections.
  if (!req->counted) return;
  req->counted = 0;
  auto it = g_per_address.find(req->remote_addr);
  if (it != g_per_address.end() && --it->second <= 0) g_per_address.erase(it);
}

// The descriptor and direction a blocked request waits on. false when it needs no wait
// (files are always ready, a dead request is released at once).
bool wait_target(const http_request *req, int *fd, bool *for_write) {
  // Unsent output comes before the state: run_step flushes first, so even a request that is
  // reading its header waits for writing while bytes are pending.
  if (req->buffer_end > req->buffer_start) {
    *fd = req->fd;
    *for_write = true;
    return true;
  }
  switch (req->state) {
    case HTTP_BODY_WRITE:
    case HTTP_FILE_READ:
    case HTTP_DEAD:
      return false;
    case HTTP_WRITE:
    case HTTP_FILE_WRITE:
    case HTTP_DONE:
      *fd = req->fd;
      *for_write = true;
      return true;
    default:
      *fd = req->fd;
      *for_write = false;
      return true;
  }
}

// Clears a record taken for a new connection; its buffers keep their old bytes.
void reset_request(http_request *req) {
  std::memset(req, 0, offsetof(http_request, buffer));
  // 0 is a valid descriptor, so the cleared fields must become -1 before free_request can test
  // them.
  req->fd = -1;
  req->data_fd = -1;
  req->upload_fd = -1;
  req->header_line = req->client_stream;
  req->kacount = HTTP_KA_MAX;
}

// Releases everything the request holds and puts the record on the free list; the memory itself is
// not freed. It must be dequeued first, while its list field still names the list it is in,
// because that decides which head is updated.
void free_request(http_request *req) {
  dequeue(req);
  if (req->mmap_entry != nullptr) {
    http_release_mmap(req->mmap_entry);
    req->mmap_entry = nullptr;
    req->data_mem = nullptr;
  }
  if (req->data_fd >= 0) close(req->data_fd);
  req->data_fd = -1;
  http_close_upload(req);
  if (req->response_status >= 400) ++g_http.error_responses;
  for (int32_t i = 0; i < req->cgi_env_index; ++i) std::free(req->cgi_env[i]);
  req->cgi_env_index = 0;
  std::free(req->pathname);
  req->pathname = nullptr;
  req->file_number = 0;
  req->file_name[0] = '\0';
  if (req->fd >= 0) {
    if (req->method == HTTP_M_POST) {
      // Read what the client still sends, so that closing does not reset the reply away.
      size_t discarded = 0;
      // The socket is non-blocking, so the loop ends as soon as nothing more has arrived.
      // HTTP_POST_DISCARD bounds it for a client that never stops sending, since this runs on the
      // server's only thread.
      while (discarded < HTTP_POST_DISCARD) {
        ssize_t n = read(req->fd, req->client_stream, sizeof req->client_stream);
        if (n <= 0) break;
        discarded += static_cast<size_t>(n);
      }
    }
    close(req->fd);
    req->fd = -1;
    --g_http.total_connections;
  }
  uncount_address(req);
  enqueue(LIST_FREE, req);
}

// The request's work is over; one with unsent output first flushes it (state 9).
void end_request(http_request *req) {
  if (req->buffer_end > req->buffer_start && req->state != HTTP_DEAD) {
    req->state = HTTP_DONE;
    return;
  }
  free_request(req);
}

http_request *new_request(void) {
  http_request *req = g_http.request_free;
  if (req != nullptr) {
    dequeue(req);
  } else {
    req = static_cast<http_request *>(std::malloc(sizeof(http_request)));
    if (req == nullptr) return nullptr;
  }
  reset_request(req);
  return req;
}

// Accepts one connection.
void get_request(void) {
  struct sockaddr_in remote;
  socklen_t remote_len = sizeof remote;
  int fd = accept4(g_http.listen_fd, reinterpret_cast<struct sockaddr *>(&remote), &remote_len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // pending_accept stays set after a successful accept, so later calls take further connections
    // without another poll. It is cleared once accept has nothing to give or fails; an interrupted
    // call is simply tried again.
    if (errno != EINTR) g_http.pending_accept = 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      http_log("accept: %s", std::strerror(errno));
    }
    return;
  }
  http_request *req = new_request();
  if (req == nullptr) {
    http_log("malloc for new request");
    close(fd);
    return;
  }
  req->fd = fd;
  req->state = HTTP_READ_HEADER;
  req->time_last = http_now();
  req->time_accepted = req->time_last;
  req->remote_addr = remote.sin_addr.s_addr;

  struct sockaddr_in local;
  socklen_t local_len = sizeof local;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &local_len) == 0) {
    inet_ntop(AF_INET, &local.sin_addr, req->local_ip_addr, sizeof req->local_ip_addr);
  }
  inet_ntop(AF_INET, &remote.sin_addr, req->remote_ip_addr, sizeof req->remote_ip_addr);
  req->remote_port = ntohs(remote.sin_port);

  int sndbuf = 0;
  socklen_t optlen = sizeof sndbuf;
  // Raises a small send buffer to the size of the reply buffer, so that a full one can be handed
  // to the kernel in fewer sends.
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) == 0 && sndbuf < HTTP_BUFFER_SIZE) {
    sndbuf = HTTP_BUFFER_SIZE;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  }

  ++g_http.total_connections;
  // operator[] creates the entry with 0 for a new address. The reference stays valid down to the
  // increment because nothing in between changes the map.
  int32_t &from_address = g_per_address[req->remote_addr];
  if (fd > g_http.max_connections) {
    http_send_r_unavailable(req);
    // A refused connection still becomes a normal request: in state HTTP_DONE it has only its 503
    // reply to flush and is then freed. It is counted like the others, so uncount_address balances
    // it.
    req->state = HTTP_DONE;
    g_http.pending_accept = 0;
  } else if (from_address >= HTTP_MAX_PER_ADDRESS) {
    // One host may not take every connection: the others on the network still reach the page.
    http_send_r_unavailable(req);
    req->state = HTTP_DONE;
  }
  ++from_address;
  req->counted = 1;
  enqueue(LIST_READY, req);
}

// Relies on the header states having consecutive values, from HTTP_READ_HEADER to HTTP_TWO_CR.
bool reading_header(const http_request *req) {
  return req->state >= HTTP_READ_HEADER && req->state <= HTTP_TWO_CR;
}

// Walks the blocked list: times out idle requests and headers past their deadline, and readies
// those whose descriptor the last poll reported.
void blocked_update(void) {
  uint32_t now = g_http.current_time;
  http_request *next;
  for (http_request *req = g_http.request_block; req != nullptr; req = next) {
    // Taken before the request can move to the ready list, which overwrites its next link.
    next = req->next;
    // A header gets one deadline as a whole: bytes trickling in do not extend it.
    bool header_late = reading_header(req) && now - req->time_accepted > HTTP_HEADER_TIMEOUT;
    // Two limits apply: time_last is renewed by progress and catches idle connections, while
    // time_accepted is fixed when the connection is taken. A client sending one header byte every
    // second is never idle but still runs into the second limit.
    if (now - req->time_last > HTTP_REQUEST_TIMEOUT || header_late) {
      http_log("connection timed out");
      http_upload_timed_out(req);
      // Nothing is freed here. The dead request moves to the ready list, where run_step ends it in
      // the same turn of the loop.
      req->state = HTTP_DEAD;
      http_ready_request(req);
      continue;
    }
    if (req->poll_ready) http_ready_request(req);
  }
}

// Collects what the blocked requests wait for; one that needs no wait is ready at once.
void collect_waits(void) {
  http_request *next;
  for (http_request *req = g_http.request_block; req != nullptr; req = next) {
    next = req->next;
    int fd;
    bool for_write;
    // A request that cannot be given a place in the poll arrays is made ready as well; left
    // blocked, it would never be reported and would wait until its timeout.
    if (!wait_target(req, &fd, &for_write) || !watch_fd(fd, for_write, req)) {
      http_ready_request(req);
    }
  }
}

int32_t run_step(http_request *req) {
  // Pending output goes out before the state's own work. A flush that would block returns
  // HTTP_STEP_BLOCK, and wait_target then waits for writing. For HTTP_DONE the flush was the last
  // work; other states go on in their next turn.
  if (req->buffer_end > req->buffer_start) {
    if (req->state == HTTP_DEAD) {
      req->buffer_start = req->buffer_end = 0;
      return HTTP_STEP_END;
    }
    int32_t ret = http_req_flush(req);
    if (ret < 0) return HTTP_STEP_BLOCK;
    if (ret == 0 || req->state == HTTP_DONE) return HTTP_STEP_END;
    return HTTP_STEP_PROGRESS;
  }
  switch (req->state) {
    case HTTP_READ_HEADER:
    case HTTP_ONE_CR:
    case HTTP_ONE_LF:
    case HTTP_TWO_CR:
      return http_read_header(req);
    case HTTP_BODY_READ: {
      // What was read is written at once: one read and one write per turn.
      int32_t ret = http_read_body(req);
      if (ret != HTTP_STEP_PROGRESS || req->state != HTTP_BODY_WRITE) return ret;
      return http_write_body(req);
    }
    case HTTP_BODY_WRITE:
      return http_write_body(req);
    case HTTP_WRITE:
      return http_process_get(req);
    case HTTP_FILE_READ:
      return http_io_shuffle_read(req);
    case HTTP_FILE_WRITE:
      return http_io_shuffle_write(req);
    case HTTP_DONE:
    case HTTP_DEAD:
      return HTTP_STEP_END;
    default:
      http_log("Unknown status (%d), closing!", req->state);
      req->state = HTTP_DEAD;
      return HTTP_STEP_END;
  }
}

void process_requests(void) {
  if (g_http.pending_accept) get_request();
  http_request *next;
  // Each ready request gets one step per pass, so a long transfer does not hold up the others.
  // Connections accepted during the pass are put at the head and have their first step in the next
  // pass.
  for (http_request *req = g_http.request_ready; req != nullptr; req = next) {
    g_http.current_time = http_now();
    next = req->next;
    int32_t ret = run_step(req);
    // Accepts at most one connection after each step, so new clients get in even while the ready
    // list is long.
    if (g_http.pending_accept) get_request();
    if (ret == HTTP_STEP_BLOCK) {
      http_block_request(req);
    } else if (ret == HTTP_STEP_PROGRESS) {
      // The request stays in the ready list, and its idle time starts again from here.
      req->time_last = g_http.current_time;
    } else {
      end_request(req);
    }
  }
}

void drain_wake_fd(void) {
  uint64_t value;
  // The first read takes the whole eventfd counter and resets it to 0, and the next one fails
  // because the descriptor is non-blocking. Left undrained, the descriptor would stay readable and
  // poll would return at once every time.
  while (read(g_http.wake_fd.load(std::memory_order_acquire), &value, sizeof value) > 0) {
  }
}

// poll rather than select: a descriptor of 1,024 or more is served like any other.
void *server_loop(void *) {
  for (;;) {
    if (g_http.stop_flag.load(std::memory_order_acquire)) {
      http_log("=====stoped");
      break;
    }
    // The order matters: blocked_update uses the poll_ready marks of the previous poll,
    // process_requests then runs what became ready, and only afterwards is the poll set rebuilt
    // from the requests that are still blocked.
    blocked_update();
    process_requests();

    g_http.poll_count = 0;
    int wake_fd = g_http.wake_fd.load(std::memory_order_acquire);
    watch_fd(wake_fd, false, nullptr);
    // With a limit of 1024, the listening socket is polled at up to 1013 open connections and left
    // out from 1014 on, which keeps some descriptors free for files.
    bool listening = g_http.total_connections < g_http.max_connections - 10 &&
                     watch_fd(g_http.listen_fd, false, nullptr);
    collect_waits();

    // Ready requests must not wait, so poll only looks. With blocked ones alone it returns at
    // least once a second, so that blocked_update can check their time limits. With no request at
    // all it sleeps until a connection or a wake-up comes.
    int timeout = -1;
    if (g_http.request_ready != nullptr) {
      timeout = 0;
    } else if (g_http.request_block != nullptr) {
      timeout = 1000;
    }
    int n = poll(g_http.poll_fds, static_cast<nfds_t>(g_http.poll_count), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      http_log("poll: %s", std::strerror(errno));
      n = 0;
    }
    g_http.current_time = http_now();
    // n counts the entries with events, so the walk stops after the last of them. The owners are
    // still valid because no request is freed between collect_waits and this loop.
    for (int32_t i = 0; i < g_http.poll_count && n > 0; ++i) {
      const struct pollfd &p = g_http.poll_fds[i];
      if (p.revents == 0) continue;
      --n;
      http_request *owner = g_http.poll_owner[i];
      if (owner != nullptr) {
        // An error or hang-up is ready too: the next read or write finds out.
        owner->poll_ready = 1;
      } else if (p.fd == wake_fd) {
        drain_wake_fd();
      } else if (listening && p.fd == g_http.listen_fd) {
        g_http.pending_accept = 1;
      }
    }
  }
  return nullptr;
}

bool try_bind(int fd, int32_t port) {
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = g_http.bind_address.load(std::memory_order_acquire);
  // Only the port is converted here; bind_address is already in network byte order.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
}

// Binds the first free port from the current one up to 15676, then from 15642. The port is
// kept for the next start. false when none is free.
bool bind_port(int fd) {
  // Port 0 lets the system choose, and getsockname then tells which port it was, so that
  // http_get_server_port can report it.
  if (g_http.any_port.load(std::memory_order_acquire)) {
    if (!try_bind(fd, 0)) return false;
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) return false;
    g_http.port.store(ntohs(addr.sin_port), std::memory_order_release);
    return true;
  }
  int32_t first = g_http.port.load(std::memory_order_acquire);
  if (first < HTTP_FIRST_PORT || first >= HTTP_PORT_LIMIT) first = HTTP_FIRST_PORT;
  int32_t port = first;
  do {
    if (try_bind(fd, port)) {
      g_http.port.store(port, std::memory_order_release);
      return true;
    }
    // Wraps at the limit. Starting from 15675, the ports tried are 15675, 15676, 15642, 15643 and
    // so on up to 15674; coming back to 15675 ends the search.
    port = port + 1 < HTTP_PORT_LIMIT ? port + 1 : HTTP_FIRST_PORT;
  } while (port != first);
  return false;
}

void close_sockets(void) {
  if (g_http.listen_fd >= 0) close(g_http.listen_fd);
  g_http.listen_fd = -1;
  // The -1 left behind makes later http_wake_server calls return without writing, and a second
  // close_sockets finds nothing to close.
  int wake_fd = g_http.wake_fd.exchange(-1, std::memory_order_acq_rel);
  if (wake_fd >= 0) close(wake_fd);
}

// Ends because free_request dequeues the record and so moves the head on; head must therefore be
// the list its records are marked with.
void release_all(http_request **head) {
  while (*head != nullptr) free_request(*head);
}

}  // namespace

// The server's own lines (start, stop, refused requests) are the developers' trace: they go to
// the program's debug log, never to the terminal.
void http_log(const char *format, ...) {
  if (!qv_debug_log_on()) return;
  char line[1200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The finished line is passed as an argument, not as the format, so a percent sign in a logged
  // path or error text is not interpreted again. Lines longer than 1199 characters are cut.
  qv_debug_log("%s", line);
}

uint32_t http_now(void) {
  auto clock = g_http.clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : monotonic_seconds();
}

void http_block_request(http_request *req) {
  dequeue(req);
  // Forgets the result of an earlier poll; otherwise blocked_update would make the request ready
  // again before its descriptor had been polled.
  req->poll_ready = 0;
  enqueue(LIST_BLOCK, req);
}

void http_ready_request(http_request *req) {
  dequeue(req);
  req->poll_ready = 0;
  enqueue(LIST_READY, req);
}

int32_t http_start_server(const char *log_path, const char *resource_path,
                          const char *upload_path) {
  (void)log_path;  // names log files the server never opens; lines go to stderr
  if (log_path == nullptr || resource_path == nullptr || upload_path == nullptr ||
      *log_path == '\0' || *resource_path == '\0' || *upload_path == '\0') {
    return -1;
  }
  if (g_thread_running) return -1;
  if (std::strlen(resource_path) + 3 > HTTP_MAX_PATH ||
      std::strlen(upload_path) + 6 > HTTP_MAX_PATH) {
    return -1;
  }
  // The names are appended without a separator, so both paths must end in a slash: "/data/" gives
  // "/data/www", but "/data" would give "/datawww".
  std::snprintf(g_http.document_root, sizeof g_http.document_root, "%swww", resource_path);
  std::snprintf(g_http.upload_folder, sizeof g_http.upload_folder, "%sQZWifi", upload_path);
  mkdir(g_http.upload_folder, 0777);  // usually there already

  g_http.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (g_http.listen_fd < 0) {
    http_log("unable to create socket: %s", std::strerror(errno));
    return -1;
  }
  int on = 1;
  // Lets a restarted server bind its port again while old connections still linger in TIME_WAIT. A
  // failure is only logged, since bind_port can move on to another port.
  if (setsockopt(g_http.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    http_log("setsockopt: unable to set SO_REUSEADDR");
  }
  if (!bind_port(g_http.listen_fd)) {
    http_log("httpd: no free port from %d to %d", HTTP_FIRST_PORT, HTTP_PORT_LIMIT - 1);
    close_sockets();
    return -1;
  }
  if (listen(g_http.listen_fd, 250) != 0) {
    http_log("unable to listen: %s", std::strerror(errno));
    close_sockets();
    return -1;
  }
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  g_http.wake_fd.store(wake_fd, std::memory_order_release);
  if (wake_fd < 0) {
    http_log("unable to set up the server's descriptors");
    close_sockets();
    return -1;
  }

  // http_stop_server leaves the flag at 1, and a new thread would end on its first turn if it were
  // not cleared before the task is created.
  g_http.stop_flag.store(0, std::memory_order_release);
  // Read at every start: the limit may have been raised since the last one.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(INT32_MAX)) {
    g_http.max_connections = static_cast<int32_t>(rl.rlim_cur);
  } else {
    g_http.max_connections = INT32_MAX;
  }
  http_log("httpd: server version %s", HTTP_SERVER_VERSION);
  http_log("httpd: starting server pid=%d, port %d", static_cast<int>(getpid()),
           g_http.port.load(std::memory_order_acquire));
  g_http.current_time = http_now();
  g_http.pending_accept = 0;

  int32_t ret = qv_create_task(server_loop, kThreadStack, nullptr, &g_thread);
  if (ret != 0) {
    close_sockets();
    return ret;
  }
  g_thread_running = true;
  return 0;
}

int32_t http_stop_server(void) {
  if (!g_thread_running) return -1;
  g_http.stop_flag.store(1, std::memory_order_release);
  http_wake_server();
  // Everything below works on the lists, the address map and the poll arrays without a lock, so
  // the server thread must have ended by this point. The flag is set before the wake-up so that
  // the woken loop finds it.
  qv_finish_task(g_thread);
  g_thread_running = false;
  close_sockets();
  release_all(&g_http.request_ready);
  release_all(&g_http.request_block);
  g_per_address.clear();
  std::free(g_http.poll_fds);
  std::free(g_http.poll_owner);
  g_http.poll_fds = nullptr;
  g_http.poll_owner = nullptr;
  // The capacity must fall to 0 together with the freed arrays, so that watch_fd allocates again
  // after the next start. The free list is kept, and its records are reused then.
  g_http.poll_count = g_http.poll_capacity = 0;
  return 0;
}

int32_t http_get_server_port(void) {
  return g_http.port.load(std::memory_order_acquire);
}

int32_t http_set_server_cookie(const char *text, int32_t length) {
  if (text == nullptr || length < 0 || length >= 256) return 0;
  std::lock_guard<std::mutex> lock(g_http.setter_mutex);
  std::memcpy(g_http.connection_code, text, static_cast<size_t>(length));
  return 0;
}

int32_t http_set_server_callback(http_server_callback callback, uintptr_t user_word) {
  // Callback and user word change under one lock, so a reader holding it never gets a new callback
  // with the old word.
  std::lock_guard<std::mutex> lock(g_http.setter_mutex);
  g_http.callback = callback;
  g_http.user_word = user_word;
  return 0;
}

// Takes effect at the next start. 0 asks for any port the system has free; another value is the
// first one bind_port tries, or is replaced there by HTTP_FIRST_PORT when it lies outside the
// server's range.
void http_set_server_port(int32_t port) {
  g_http.any_port.store(port == 0, std::memory_order_release);
  if (port != 0) g_http.port.store(port, std::memory_order_release);
}

int32_t http_set_server_bind_address(const char *ipv4) {
  struct in_addr addr;
  // Null or empty text leaves this default, which listens on every interface. Text that is not an
  // IPv4 address returns -1 and keeps the address set before.
  addr.s_addr = htonl(INADDR_ANY);
  if (ipv4 != nullptr && *ipv4 != '\0' && inet_pton(AF_INET, ipv4, &addr) != 1) return -1;
  g_http.bind_address.store(addr.s_addr, std::memory_order_release);
  return 0;
}

// The function must count in seconds, the unit the timeouts are compared in; null brings back the
// monotonic clock.
void http_set_server_clock(uint32_t (*now_seconds)(void)) {
  g_http.clock.store(now_seconds, std::memory_order_release);
}

void http_set_server_statfs(int (*query)(const char *path, struct statfs *info)) {
  g_http.statfs_fn.store(query, std::memory_order_release);
}

void http_set_server_write(ssize_t (*write_fn)(int fd, const void *data, size_t length)) {
  g_http.write_fn.store(write_fn, std::memory_order_release);
}

void http_wake_server(void) {
  int fd = g_http.wake_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  uint64_t one = 1;
  // The write adds 1 to the eventfd counter, so several wake-ups before the loop runs merge into
  // one. The result can be ignored: a counter too full to take more is already readable and wakes
  // poll anyway.
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}
