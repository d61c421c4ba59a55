// The transfer server's request path over one connection, as a browser or the PC client on the
// network drives it: the request head (request line, header lines, the header's end), then a
// GET of the page or a POST whose body is stored as an upload (the multipart part header, the
// file data up to the closing delimiter, the tail after it, or a raw body with the key).
//
// Input: the first byte is the size of the pieces the rest arrives in (0: all at once), the rest
// is what the client sends. Each piece is written into a socket pair only when the server has
// taken everything before it, so every split of the head, the part header and the delimiter is
// reached. The seeds (upload_request_fuzz.seeds/) are real requests of curl and Chromium against
// the server on 127.0.0.1.
//
// Checked besides the sanitizers: every upload event names a plain file of the upload folder,
// its counts never pass the upload's total, and nothing but regular files appears in the upload
// folder and nothing outside it.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http_service/http_internal.h"
#include "http_service/http_server_seams.h"
#include "http_service/upload_parse.h"

namespace {

std::string g_root;     // a folder of its own: www/ and QZWifi/
std::string g_uploads;  // g_root + "/QZWifi"

int32_t check_event(const http_file_event *ev) {
  size_t n = strnlen(ev->file_name, sizeof ev->file_name);
  if (n == sizeof ev->file_name) abort();
  if (ev->event != HTTP_FILE_REFUSED && http_is_upload_name_valid(ev->file_name, n) != 1) abort();
  if (ev->received > ev->total && ev->event != HTTP_FILE_LOST &&
      ev->event != HTTP_FILE_WRITE_FAILED)
    abort();
  return 0;
}

// Plenty of room, whatever the machine's disk holds.
int roomy_statfs(const char *, struct statfs *info) {
  memset(info, 0, sizeof *info);
  info->f_bsize = 4096;
  info->f_bavail = 1u << 28;
  return 0;
}

uint32_t fixed_clock(void) {
  return 1000;
}

// Removes what an input stored, checking that it is regular files of the upload folder only.
void clear_uploads(void) {
  DIR *d = opendir(g_uploads.c_str());
  if (d == nullptr) abort();
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = g_uploads + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) abort();
    unlink(path.c_str());
  }
  closedir(d);
  // The root holds its two folders and nothing else.
  d = opendir(g_root.c_str());
  if (d == nullptr) abort();
  while (dirent *e = readdir(d)) {
    const char *n = e->d_name;
    if (strcmp(n, ".") != 0 && strcmp(n, "..") != 0 && strcmp(n, "www") != 0 &&
        strcmp(n, "QZWifi") != 0)
      abort();
  }
  closedir(d);
}

// Removes the run's folder with what it holds, never following a link (libFuzzer ends a timed
// run, and a run over given inputs, through exit()).
void remove_root(void) {
  if (g_root.empty()) return;
  nftw(
      g_root.c_str(),
      [](const char *path, const struct stat *, int, FTW *) { return remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void set_up(void) {
  char name[] = "/tmp/upload_request_fuzz.XXXXXX";
  if (mkdtemp(name) == nullptr) abort();
  g_root = name;
  atexit(remove_root);
  g_uploads = g_root + "/QZWifi";
  std::string www = g_root + "/www";
  if (mkdir(www.c_str(), 0700) != 0 || mkdir(g_uploads.c_str(), 0700) != 0) abort();
  FILE *f = fopen((www + "/index.html").c_str(), "w");
  if (f == nullptr) abort();
  fputs(
      "<html><form method=post enctype=multipart/form-data><input type=file name=file>"
      "</form></html>",
      f);
  fclose(f);
  snprintf(g_http.document_root, sizeof g_http.document_root, "%s", www.c_str());
  snprintf(g_http.upload_folder, sizeof g_http.upload_folder, "%s", g_uploads.c_str());
  http_set_server_statfs(roomy_statfs);
  http_set_server_clock(fixed_clock);
  http_set_server_callback(check_event, 0);
}

// Sends the next piece of the input; false when nothing is left.
bool send_piece(int fd, const uint8_t *data, size_t size, size_t piece, size_t *at) {
  if (*at >= size) return false;
  size_t n = size - *at < piece ? size - *at : piece;
  ssize_t sent = send(fd, data + *at, n, MSG_NOSIGNAL);
  if (sent > 0) *at += size_t(sent);
  return true;
}

void drain_replies(int fd) {
  char sink[4096];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // The server logs every refused request to stderr; libFuzzer keeps its own reports (and the
  // sanitizers') on a copy of the stream when asked to close the target's.
  static std::vector<char *> args(*argv, *argv + *argc);
  static char quiet[] = "-close_fd_mask=2";
  args.insert(args.begin() + 1, quiet);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] == 0 ? size : data[0];
  ++data;
  --size;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
  http_request *req = http_new_request();
  if (req == nullptr) abort();
  req->fd = fds[0];
  req->state = HTTP_READ_HEADER;
  req->time_last = req->time_accepted = http_now();

  size_t at = 0;
  bool shut = false;
  send_piece(fds[1], data, size, piece, &at);
  // Every step either takes input, writes output or ends; the bound only guards the harness.
  for (int turn = 0; turn < 1000000; ++turn) {
    int32_t ret = http_run_step(req);
    drain_replies(fds[1]);
    if (ret == HTTP_STEP_END) {
      if (http_end_request(req)) break;
      continue;  // its output is flushed first
    }
    if (ret == HTTP_STEP_BLOCK && !send_piece(fds[1], data, size, piece, &at) && !shut) {
      shutdown(fds[1], SHUT_WR);
      shut = true;
    }
    if (turn == 999999) abort();  // a request that never ends
  }
  close(fds[1]);
  clear_uploads();
  return 0;
}
