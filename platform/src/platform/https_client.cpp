// https for the web view, through libcurl: one GET, no redirects followed, everything the
// server sends bounded as in http_get.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/http_client.h"

namespace platform {

namespace {

// What one transfer shares with its libcurl callbacks, which get it as their user pointer. It
// lives on https_get's stack, which is enough because curl_easy_perform returns only when the
// transfer is over. The pointers are borrowed, and cancel may be null.
struct Transfer {
  const HttpLimits *limits;
  const HttpCancel *cancel;
  HttpResponse *out;
  size_t header_bytes = 0;
  bool header_overflow = false;
};

// Takes the line by length because libcurl does not end it with a null. "Location: /a\r\n" has
// length 14 and name_length 9, so value starts as " /a\r\n", first is 1, last is 2 and "/a" comes
// back.
std::string header_value(const char *line, size_t length, size_t name_length) {
  std::string value(line + name_length, length - name_length);
  size_t first = value.find_first_not_of(" \t");
  size_t last = value.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

// libcurl calls this once for each header line. Returning anything but n makes it abort the
// transfer with CURLE_WRITE_ERROR.
size_t on_header(char *data, size_t size, size_t count, void *user) {
  Transfer *t = static_cast<Transfer *>(user);
  size_t n = size * count;
  // The count is not reset at a new status line, so the limit covers all header sections of the
  // answer together.
  t->header_bytes += n;
  if (t->header_bytes > t->limits->max_header_bytes) {
    t->header_overflow = true;
    return 0;
  }
  // A new status line (after a 1xx answer) starts the header section over.
  if (n >= 5 && strncmp(data, "HTTP/", 5) == 0) {
    t->out->location.clear();
    t->out->content_type.clear();
  } else if (n > 9 && strncasecmp(data, "Location:", 9) == 0) {
    t->out->location = header_value(data, n, 9);
  } else if (n > 13 && strncasecmp(data, "Content-Type:", 13) == 0) {
    t->out->content_type = header_value(data, n, 13);
  }
  return n;
}

// Keeps at most max_body_bytes of the body. With a limit of 100, 90 bytes held and 30 arriving,
// room is 10: ten are appended and the rest dropped. A body that fills the limit exactly is not
// marked truncated.
size_t on_body(char *data, size_t size, size_t count, void *user) {
  Transfer *t = static_cast<Transfer *>(user);
  size_t n = size * count;
  // The min keeps the unsigned subtraction from wrapping below zero.
  size_t room =
      t->limits->max_body_bytes - std::min(t->limits->max_body_bytes, t->out->body.size());
  if (n > room) {
    t->out->body.append(data, room);
    t->out->truncated = true;
    return 0;  // stops the transfer: what was kept is the page
  }
  t->out->body.append(data, n);
  return n;
}

// A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which error_of turns into
// kHttpCancelled.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Transfer *t = static_cast<Transfer *>(user);
  return t->cancel != nullptr && t->cancel->cancelled() ? 1 : 0;
}

int32_t error_of(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return kHttpOk;
    case CURLE_ABORTED_BY_CALLBACK:
      return kHttpCancelled;
    case CURLE_URL_MALFORMAT:
      return kHttpBadUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kHttpUnsupportedUrl;
    case CURLE_OPERATION_TIMEDOUT:
      return kHttpTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
      return kHttpCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return kHttpCannotConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return kHttpServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return kHttpSecureConnectionFailed;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return kHttpConnectionLost;
    default:
      return kHttpBadServerResponse;
  }
}

}  // namespace

void curl_trust_certificates(void *handle, const std::string &ca_file) {
  CURL *curl = static_cast<CURL *>(handle);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host; checking the chain alone would accept a valid
  // certificate of another host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's certificates stay trusted beside the user's CA file.
  curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
}

int32_t https_get(const std::string &url, const HttpLimits &limits, const HttpCancel *cancel,
                  const std::string &ca_file, HttpResponse *out) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // This check and the next return before out is reset, so a refused address leaves the caller's
  // response as it was.
  if (out == nullptr || strncasecmp(url.c_str(), "https://", 8) != 0) return kHttpUnsupportedUrl;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return kHttpBadUrl;
  *out = HttpResponse();
  CURL *curl = curl_easy_init();
  if (curl == nullptr) return kHttpCannotConnect;
  Transfer t{&limits, cancel, out};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_trust_certificates(curl, ca_file);
  // libcurl takes whole seconds here, so milliseconds round up: 1 gives 1 and 1500 gives 2, never
  // 0.
  long seconds = limits.timeout_ms > 0 ? (limits.timeout_ms + 999) / 1000 : 15;
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // A transfer slower than 1 byte a second for this long times out. This bounds a stall, not the
  // total time.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this on_progress would not run and cancel would
  // have no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // on_body stopped the transfer on purpose at the limit, so the shortened page counts as a
  // success.
  if (code == CURLE_WRITE_ERROR && out->truncated) code = CURLE_OK;
  if (t.header_overflow) return kHttpBadServerResponse;
  if (code != CURLE_OK) return error_of(code);
  // Set on success only; after an error out may still hold headers and body that arrived before
  // it.
  out->status = int32_t(status);
  return kHttpOk;
}

}  // namespace platform
