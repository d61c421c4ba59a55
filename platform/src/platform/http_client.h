// A small HTTP/1.1 client for the web view: one GET over plain TCP per call, with its redirects
// left to the caller (the web view asks its delegate before following one). Bodies come as
// Content-Length, chunked or read to the close. Everything the server sends is bounded: the
// header section, each line, the chunk sizes and the body (a longer body is cut and marked).
//
// http_get blocks; the web view calls it on a thread of its own and stops it through an
// HttpCancel from the UI thread. Each wait for the server ends after `timeout_ms` without
// progress.
//
// Threads: any; an HttpCancel may be cancelled from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct HttpUrl {
  std::string host;  // a name or an IPv4 address, or an IPv6 address without brackets
  uint16_t port = 80;
  std::string target;  // path and query, "/" at least; no fragment
};

// Reads an absolute "http://" URL. false for any other scheme, user information, a missing or
// malformed host or port, or bytes that have no place in a request line (controls, spaces).
bool parse_http_url(std::string_view url, HttpUrl *out);

// The absolute URL that href names from a page at base (RFC 3986 reference resolution; tabs and
// line breaks in href are dropped, surrounding spaces trimmed). A href with a scheme of its own
// comes back as it is; against a base that is neither http nor https only such hrefs resolve
// (else "").
std::string resolve_url(std::string_view base, std::string_view href);

// The error codes of a failed load, as the tablet OS's URL loading numbered them.
enum HttpError : int32_t {
  kHttpOk = 0,
  kHttpCancelled = -999,
  kHttpBadUrl = -1000,
  kHttpTimedOut = -1001,
  kHttpUnsupportedUrl = -1002,
  kHttpCannotFindHost = -1003,
  kHttpCannotConnect = -1004,
  kHttpConnectionLost = -1005,
  kHttpTooManyRedirects = -1007,
  kHttpBadServerResponse = -1011,
  kHttpSecureConnectionFailed = -1200,
  kHttpServerCertificateUntrusted = -1202,
};

struct HttpLimits {
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 4 * 1024 * 1024;
  int32_t timeout_ms = 15000;
};

struct HttpResponse {
  int32_t status = 0;
  std::string location;      // the Location header, as sent
  std::string content_type;  // the Content-Type header, as sent
  std::string body;
  bool truncated = false;  // the body was longer than the limit and was cut
};

// Wakes a blocked http_get. Made by the caller, shared with the thread that runs the request.
class HttpCancel {
 public:
  HttpCancel();
  ~HttpCancel();
  HttpCancel(const HttpCancel &) = delete;
  HttpCancel &operator=(const HttpCancel &) = delete;
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;  // an eventfd that becomes readable on cancel
};

// One GET request. kHttpOk with *out filled, or an HttpError. cancel may be null.
int32_t http_get(const HttpUrl &url, const HttpLimits &limits, const HttpCancel *cancel,
                 HttpResponse *out);

// One GET request of an absolute "https://" URL through libcurl, redirects left to the caller
// like http_get. The server's certificate must chain to the system's certificates or to the CA
// file (PEM) named by ca_file when that is not empty, and must name the host. kHttpOk with *out
// filled, kHttpServerCertificateUntrusted for a certificate that does not verify,
// kHttpSecureConnectionFailed for another TLS failure, or another HttpError.
int32_t https_get(const std::string &url, const HttpLimits &limits, const HttpCancel *cancel,
                  const std::string &ca_file, HttpResponse *out);

// Sets a libcurl easy handle (a CURL *) to verify the server's certificate and host against the
// system's certificates and, when ca_file is not empty, the CA file (PEM) it names.
void curl_trust_certificates(void *curl, const std::string &ca_file);

}  // namespace platform
