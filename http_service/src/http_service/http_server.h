// The Wi-Fi transfer server: a small HTTP/1.0 server on a thread of its own that serves the
// upload page from the resource folder's "www" and stores POSTed files in the upload folder.
//
// Threads: start, stop and the two setters are called on the UI thread (one caller at a time);
// the upload callback runs on the server thread, once per event, and must copy the record
// before it returns (the next event overwrites it).
#pragma once
#include <cstdint>

// Event codes of an upload.
enum {
  HTTP_FILE_CREATED = 0,
  HTTP_FILE_RESUMED = 1,
  HTTP_FILE_PROGRESS = 2,
  HTTP_FILE_FINISHED = 3,
  HTTP_FILE_LOST = 4,  // read error, premature end, idle for more than 60 seconds
  HTTP_FILE_WRITE_FAILED = 5,
  // The upload was refused before any data was stored (the file is there already, no room, a
  // name that cannot be stored): reserved holds the refusal code (25603, 25604, 25605, or 25607
  // for an upload page's file whose name is taken by a shorter file). A key upload told to
  // continue from the size on the device raises none: the PC client sends again with a
  // Content-Range, which resumes.
  HTTP_FILE_REFUSED = 6,
};

// Upload modes.
enum {
  HTTP_UPLOAD_KEY = 1,        // raw body from the PC client (Cookie "KEY=...")
  HTTP_UPLOAD_MULTIPART = 2,  // multipart body from the upload page
};

struct http_file_event {
  int32_t event;
  int32_t file_number;
  char file_name[1024];  // UTF-8, zero-terminated, a name inside the upload folder
  uint64_t total;        // bytes the upload will have received when it ends
  uint64_t received;     // bytes received so far
  int32_t mode;
  uintptr_t user_word;  // as given to http_set_server_callback
  int32_t reserved;     // the refusal code of HTTP_FILE_REFUSED, else 0
};

// The result is ignored.
typedef int32_t (*http_server_callback)(const http_file_event *event);

// The three folders end with a separator. The document root becomes resource folder + "www",
// the upload folder upload folder + "QZWifi". Binds the first free TCP port from the last
// start's port (15642 at first) up to 15676, then from 15642, on every interface (a test seam
// narrows it, see http_server_seams.h).
// -1 when a folder is missing, the server already runs, or no port can be bound; else the
// thread-creation result (0 on success).
int32_t http_start_server(const char *log_path, const char *resource_path, const char *upload_path);
// Stops the loop, joins the thread and closes every connection; uploads in progress end
// without an event and their partial files stay. -1 when no server runs, else 0.
int32_t http_stop_server(void);
// The port of the last start.
int32_t http_get_server_port(void);
// Stores the connection code shown to the user (a length of 256 or more is ignored). 0.
int32_t http_set_server_cookie(const char *text, int32_t length);
// Sets the upload callback and the word handed back in every event. 0.
int32_t http_set_server_callback(http_server_callback callback, uintptr_t user_word);
