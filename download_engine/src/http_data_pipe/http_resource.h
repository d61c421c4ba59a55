// An HTTP resource: one HTTP source of a download, from which HTTP data pipes fetch ranges. It
// keeps what outlives a single pipe: the parsed URL and the URL a redirect led to, the referrer,
// cookies, the file name the server gave, whether the server takes ranges, the gzip wishes and
// the POST length.
//
// Both http:// and https:// are served (the pipe speaks TLS to an https URL, given or reached by a
// redirect). A cookie set by an https server is marked secure and never sent to an http URL.
//
// Threads: the engine (frame) thread. Records come from a pool made by
// init_http_resource_module (the memory pool when the module is not started).
#pragma once
#include "common/qv_url.h"
#include "connect_manager/resource.h"
#include "http_data_pipe/http_errcode.h"

#define HTTP_SERVER_FILE_NAME_MAX 503

struct HTTP_RESOURCE {
  RESOURCE _base;              // kind RESOURCE_KIND_HTTP
  URL_OBJECT _url;             // the resource's own URL
  URL_OBJECT *_redirect_url;   // the URL the last redirect named, or null
  char *_cookies;              // one request header line ending in "\r\n", or null
  uint32_t _cookies_secure;    // the cookies came from an https answer: never sent over http
  char *_ref_url;              // the referrer, kept only when it parses as a URL
  char *_server_file_name;     // from Content-Disposition, at most 503 characters
  uint32_t _is_post;           // 1 once a non-zero POST content length was set
  uint64_t _file_size;         // the size the server reported; 0 until known
  uint32_t _redirect_times;    // redirects followed by pipes of this resource
  uint32_t _is_origin;         // the task's own URL
  uint32_t _is_chunked;        // the server answered with chunked coding
  uint32_t _is_support_range;  // 0 once an answer showed ranges are not honoured
  uint32_t _is_keep_alive;     // 0 once the server closed or refused keep-alive
  uint32_t _accept_gzip;       // ask for a gzip or deflate body (mini HTTP jobs)
  uint32_t _send_gzip;         // the POST body is gzip-compressed (mini HTTP jobs)
  uint32_t _is_farlo;          // a cloud (offline-download) server
  uint64_t _post_content_len;
  uint64_t _short_body_end;  // where the last body shorter than its Content-Length ended
  uint32_t _short_bodies;    // bodies in a row that ended there
};

int32_t init_http_resource_module(void);
int32_t uninit_http_resource_module(void);

// url: 1 to 1,023 bytes parsing as an http:// or https:// URL, else 9223. The referrer is
// kept only when it parses as a URL; an origin resource gets level 255.
int32_t http_resource_create(const char *url, uint32_t url_len, const char *ref_url,
                             uint32_t ref_len, int32_t is_origin, HTTP_RESOURCE **resource);
// Frees every text and the redirect URL, returns the record and clears *resource.
int32_t http_resource_destroy(HTTP_RESOURCE **resource);

// The resource's URL, or null when its host is empty.
URL_OBJECT *http_resource_get_url_object(HTTP_RESOURCE *resource);
URL_OBJECT *http_resource_get_redirect_url_object(HTTP_RESOURCE *resource);
const char *http_resource_get_ref_url(HTTP_RESOURCE *resource);
const char *http_resource_get_cookies(HTTP_RESOURCE *resource);
// Replaces the cookie text (none for an empty text); "\r\n" is added when it does not end in a
// line feed.
int32_t http_resource_set_cookies(HTTP_RESOURCE *resource, const char *cookies, uint32_t length);
// Keeps the first 503 characters at most.
int32_t http_resource_set_server_return_file_name(HTTP_RESOURCE *resource, const char *name,
                                                  uint32_t length);
int32_t http_resource_set_post_content_len(HTTP_RESOURCE *resource, uint64_t length);
uint64_t http_resource_get_post_content_len(HTTP_RESOURCE *resource);
int32_t http_resource_set_gzip(HTTP_RESOURCE *resource, uint32_t flag);
uint32_t http_resource_get_gzip(HTTP_RESOURCE *resource);
int32_t http_resource_set_send_gzip(HTTP_RESOURCE *resource, uint32_t flag);
uint32_t http_resource_get_send_gzip(HTTP_RESOURCE *resource);
int32_t http_resource_set_farlo(HTTP_RESOURCE *resource, uint32_t flag);
int32_t http_resource_is_farlo(HTTP_RESOURCE *resource);
int32_t http_resource_is_support_range(HTTP_RESOURCE *resource);
int32_t http_resource_set_last_modified(HTTP_RESOURCE *resource, const char *text, uint32_t length);

// Resolves a Location (RFC 3986) against `base`, the URL that answered (the resource's own URL
// when null), and stores it as the redirect URL. 0; 9237 for a Location that is empty, too long
// or not a URL of a scheme the engine speaks (http, https, ftp); the URL object's error. A Location
// of ftp:// is stored as given (the pipe hands it to the task).
int32_t http_resource_set_redirect_url(HTTP_RESOURCE *resource, const char *location,
                                       uint32_t length, const URL_OBJECT *base = nullptr);
// Resolves `location` against `base` into `out` without touching any resource (the same rules).
int32_t http_resolve_location(const URL_OBJECT *base, const char *location, uint32_t length,
                              URL_OBJECT *out);

// The file name for the download (see the header of http_resource.cpp for the order tried).
// 1 when a valid name was written into buffer (size bytes), else 0.
int32_t http_resource_get_file_name(HTTP_RESOURCE *resource, char *buffer, uint32_t size,
                                    int32_t allow_fallback);
