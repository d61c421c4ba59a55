// File names (http_resource_get_file_name) are tried in this order; each candidate is decoded
// (percent-decoding, last path segment, cut at ';', the suffix added when given and missing) and
// taken only when it is then a valid file name:
// 1. the server's Content-Disposition name, when its last '.' starts a known download suffix;
// 2. without a server name: the redirect URL's file name, when the resource's URL has a query,
//    and the redirect URL names a known download file without one; otherwise the resource URL's
//    file name when it names a known download file;
// 3. with the fallback allowed: the server name as given, else the URL's file name, else the
//    host followed by ".html".
#include "http_data_pipe/http_resource.h"

#include <cstring>
#include <string>

#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "interface/qv_file.h"

namespace {

// Null while the module is not started, in which case http_resource_create takes records from
// qv_malloc instead. Create and destroy both read it at the time of the call.
SLAB *g_resource_slab = nullptr;

// Makes a zero-terminated copy that the caller owns and frees with qv_free. The source needs no
// terminator, and a length of 0 gives an empty string, not null. *out is written only on success,
// so on failure the caller's pointer keeps its value.
int32_t copy_text(const char *text, uint32_t length, char **out) {
  void *mem = nullptr;
  int32_t ret = qv_malloc(length + 1, &mem);
  if (ret != 0) return ret;
  char *copy = static_cast<char *>(mem);
  if (length > 0) qv_memcpy(copy, text, length);
  copy[length] = '\0';
  *out = copy;
  return 0;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string in) {
  // Each pass moves one segment to out or drops one, and always shortens the input, so the loop
  // ends. "/a/b/../c" builds "/a/b", drops "/b" at "/../", then adds "/c" and gives "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      // Two characters go, not three: the second '/' stays to begin the next segment.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      // The last segment leaves together with its '/'. With nothing left to remove, out stays
      // empty, so "/../a" gives "/a" and cannot climb above the root.
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A leading '/' belongs to the segment, so the search starts behind it. Otherwise it would
      // find that same '/', move nothing and loop forever.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// The scheme of an absolute reference ("name:" before any '/', '?' or '#'), or empty.
std::string scheme_of(const std::string &ref) {
  for (size_t i = 0; i < ref.size(); ++i) {
    char c = ref[i];
    if (c == ':') return i > 0 ? ref.substr(0, i) : std::string();
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return std::string();
  }
  return std::string();
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Decodes a candidate name and checks it; true with the name in buffer.
bool take_name(const char *name, uint32_t length, const char *suffix, char *buffer, uint32_t size) {
  // Works on a local copy and writes to buffer only once every check has passed, so a refused
  // candidate leaves buffer as it was and the caller can try the next. The length limit leaves at
  // least one zero byte of work behind the name.
  if (name == nullptr || length == 0 || length >= QV_URL_FILE_NAME_SIZE) return false;
  char work[QV_URL_FILE_NAME_SIZE] = {0};
  qv_memcpy(work, name, length);
  if (qv_decode_file_name(work, suffix) != 1) return false;
  if (qv_is_file_name_valid(work) != 1) return false;
  uint32_t n = qv_strlen(work);
  // Decoding can change the length, so the fit is checked on the decoded name; n must stay below
  // size to leave room for the terminator.
  if (n >= size) return false;
  qv_memcpy(buffer, work, n + 1);
  return true;
}

// The text need not be zero-terminated; the check runs on a private, terminated copy.
// http_resource_get_file_name passes only the part from the last '.', such as ".zip".
bool names_binary(const char *text, uint32_t length) {
  std::string copy(text, length);
  return qv_is_binary_file(copy.data(), nullptr) == 1;
}

}  // namespace

int32_t init_http_resource_module(void) {
  // A repeated call keeps the existing slab; replacing it would lose track of the records already
  // handed out.
  if (g_resource_slab != nullptr) return 0;
  int32_t ret = mpool_create_slab(sizeof(HTTP_RESOURCE), 64, nullptr, &g_resource_slab);
  return ret == 0x0FFFFFFF ? -1 : ret;
}

int32_t uninit_http_resource_module(void) {
  if (g_resource_slab == nullptr) return 0;
  mpool_destory_slab(g_resource_slab);
  // Being null again lets a later init build a new slab and sends creates in between to qv_malloc.
  g_resource_slab = nullptr;
  return 0;
}

int32_t http_resource_create(const char *url, uint32_t url_len, const char *ref_url,
                             uint32_t ref_len, int32_t is_origin, HTTP_RESOURCE **resource) {
  if (url == nullptr || resource == nullptr || url_len == 0 || url_len >= QV_URL_MAX_LEN) {
    return HTTP_ERR_BAD_URL;
  }
  // Parsing goes to a local object before anything is allocated, so a bad URL costs no record and
  // leaves *resource untouched. An ftp URL is refused here, although a redirect may lead to one.
  URL_OBJECT parsed;
  if (qv_url_to_object(url, static_cast<int32_t>(url_len), &parsed) != 0 ||
      (parsed.type != QV_URL_TYPE_HTTP && parsed.type != QV_URL_TYPE_HTTPS)) {
    return HTTP_ERR_BAD_URL;
  }
  void *item = nullptr;
  int32_t ret = g_resource_slab != nullptr ? mpool_get_slip(g_resource_slab, &item)
                                           : qv_malloc(sizeof(HTTP_RESOURCE), &item);
  if (ret != 0) return ret == 0x0FFFFFFF ? -1 : ret;
  HTTP_RESOURCE *res = static_cast<HTTP_RESOURCE *>(item);
  // The setters and destroy hand the record's text pointers to qv_free without testing them, so
  // they must start as null.
  qv_memset(res, 0, sizeof(*res));
  qv_url_object_copy(&res->_url, &parsed);
  // A referrer that is too long or does not parse is dropped without failing the call. The parse
  // is only a test: the text is kept as given.
  if (ref_url != nullptr && ref_len > 0 && ref_len < QV_URL_MAX_LEN) {
    URL_OBJECT ref;
    if (qv_url_to_object(ref_url, static_cast<int32_t>(ref_len), &ref) == 0) {
      copy_text(ref_url, ref_len, &res->_ref_url);
    }
  }
  init_resource_info(&res->_base, RESOURCE_KIND_HTTP);
  // Both start out as yes, until an answer shows otherwise.
  res->_is_support_range = 1;
  res->_is_keep_alive = 1;
  res->_is_origin = is_origin ? 1 : 0;
  if (is_origin) set_resource_level(&res->_base, RESOURCE_LEVEL_ORIGIN);
  *resource = res;
  return 0;
}

// A null or already cleared pointer is accepted, so a second call with the same variable does
// nothing.
int32_t http_resource_destroy(HTTP_RESOURCE **resource) {
  if (resource == nullptr || *resource == nullptr) return 0;
  HTTP_RESOURCE *res = *resource;
  qv_free(res->_redirect_url);
  qv_free(res->_cookies);
  qv_free(res->_ref_url);
  qv_free(res->_server_file_name);
  // Must come before the memset, which wipes _base as well.
  uninit_resource_info(&res->_base);
  qv_memset(res, 0, sizeof(*res));
  mpool_free_slip(g_resource_slab, res);
  *resource = nullptr;
  return 0;
}

URL_OBJECT *http_resource_get_url_object(HTTP_RESOURCE *resource) {
  if (resource == nullptr || resource->_url.host[0] == '\0') return nullptr;
  return &resource->_url;
}

// The object is allocated once and overwritten by later redirects, so a pointer kept by the caller
// then shows the new URL.
URL_OBJECT *http_resource_get_redirect_url_object(HTTP_RESOURCE *resource) {
  return resource == nullptr ? nullptr : resource->_redirect_url;
}

const char *http_resource_get_ref_url(HTTP_RESOURCE *resource) {
  return resource == nullptr ? nullptr : resource->_ref_url;
}

// The text stays valid only until the next http_resource_set_cookies or the destroy.
const char *http_resource_get_cookies(HTTP_RESOURCE *resource) {
  return resource == nullptr ? nullptr : resource->_cookies;
}

// The new copy is complete before the old text is freed, so a failed allocation keeps the old
// cookies, and the resource's own current text may be passed in.
int32_t http_resource_set_cookies(HTTP_RESOURCE *resource, const char *cookies, uint32_t length) {
  if (resource == nullptr) return HTTP_ERR_NO_RESOURCE;
  char *copy = nullptr;
  if (cookies != nullptr && length > 0) {
    bool ended = cookies[length - 1] == '\n';
    // "Cookie: a=1" has 11 characters, so total is 13 with "\r\n" and 14 bytes are allocated. Text
    // that already ends in a line feed is copied unchanged.
    uint32_t total = length + (ended ? 0 : 2);
    void *mem = nullptr;
    int32_t ret = qv_malloc(total + 1, &mem);
    if (ret != 0) return ret;
    copy = static_cast<char *>(mem);
    qv_memcpy(copy, cookies, length);
    if (!ended) qv_memcpy(copy + length, "\r\n", 2);
    copy[total] = '\0';
  }
  qv_free(resource->_cookies);
  resource->_cookies = copy;
  // New text starts unmarked. A caller storing cookies from an https answer has to set the mark
  // after this call, not before.
  resource->_cookies_secure = 0;
  return 0;
}

// A null or empty name removes the stored one, which makes http_resource_get_file_name consider
// the URL names again. As with the cookies, the old name survives a failed allocation.
int32_t http_resource_set_server_return_file_name(HTTP_RESOURCE *resource, const char *name,
                                                  uint32_t length) {
  if (resource == nullptr) return HTTP_ERR_NO_RESOURCE;
  if (length > HTTP_SERVER_FILE_NAME_MAX) length = HTTP_SERVER_FILE_NAME_MAX;
  char *copy = nullptr;
  if (name != nullptr && length > 0) {
    int32_t ret = copy_text(name, length, &copy);
    if (ret != 0) return ret;
  }
  qv_free(resource->_server_file_name);
  resource->_server_file_name = copy;
  return 0;
}

// The resource must not be null here, nor in the gzip accessors and http_resource_set_farlo. A
// length of 0 is stored but does not take back _is_post once it is set.
int32_t http_resource_set_post_content_len(HTTP_RESOURCE *resource, uint64_t length) {
  resource->_post_content_len = length;
  if (length != 0) resource->_is_post = 1;
  return 0;
}

uint64_t http_resource_get_post_content_len(HTTP_RESOURCE *resource) {
  return resource->_post_content_len;
}

int32_t http_resource_set_gzip(HTTP_RESOURCE *resource, uint32_t flag) {
  resource->_accept_gzip = flag;
  return 0;
}

uint32_t http_resource_get_gzip(HTTP_RESOURCE *resource) {
  return resource->_accept_gzip;
}

int32_t http_resource_set_send_gzip(HTTP_RESOURCE *resource, uint32_t flag) {
  resource->_send_gzip = flag;
  return 0;
}

uint32_t http_resource_get_send_gzip(HTTP_RESOURCE *resource) {
  return resource->_send_gzip;
}

int32_t http_resource_set_farlo(HTTP_RESOURCE *resource, uint32_t flag) {
  resource->_is_farlo = flag;
  return 0;
}

int32_t http_resource_is_farlo(HTTP_RESOURCE *resource) {
  return resource != nullptr && resource->_is_farlo ? 1 : 0;
}

int32_t http_resource_is_support_range(HTTP_RESOURCE *resource) {
  return resource != nullptr && resource->_is_support_range ? 1 : 0;
}

int32_t http_resource_set_last_modified(HTTP_RESOURCE *, const char *, uint32_t) {
  return 0;
}

// Tells apart a full URL, "//host/path", "/path", "?query", a relative path and an empty
// reference. Use out only when 0 is returned: a late failure can leave it already overwritten with
// the base.
int32_t http_resolve_location(const URL_OBJECT *base, const char *location, uint32_t length,
                              URL_OBJECT *out) {
  if (base == nullptr || location == nullptr || length == 0 || length >= QV_URL_MAX_LEN) {
    return HTTP_ERR_BAD_REDIRECT;
  }
  std::string ref(location, length);
  // CR or LF would break the request line later built from this path. The explicit length 3 is
  // what puts the NUL into the search set.
  if (ref.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return HTTP_ERR_BAD_REDIRECT;
  }
  // A fragment is not sent to servers. It is cut before the forms are told apart, so "#top"
  // becomes an empty reference and yields the base path with its query.
  size_t hash = ref.find('#');
  if (hash != std::string::npos) ref.erase(hash);
  std::string scheme = lower(scheme_of(ref));
  if (scheme.empty() && ref.rfind("//", 0) == 0) {
    ref = std::string(g_url_type[base->type]) + ref.substr(2);
    scheme = lower(scheme_of(ref));
  }
  if (!scheme.empty()) {
    if (scheme != "http" && scheme != "https" && scheme != "ftp") return HTTP_ERR_BAD_REDIRECT;
    // The URL parser takes lower-case schemes only.
    ref = scheme + ref.substr(scheme.size());
    if (qv_url_to_object(ref.c_str(), static_cast<int32_t>(ref.size()), out) != 0) {
      return HTTP_ERR_BAD_REDIRECT;
    }
    return 0;
  }
  std::string base_path = base->path;
  size_t query = base_path.find('?');
  // The path field includes the query. Without a '?', query is npos and substr keeps the whole
  // path.
  std::string base_no_query = base_path.substr(0, query);
  std::string path;
  if (ref.empty()) {
    path = base_path;
  } else if (ref[0] == '/') {
    size_t q = ref.find('?');
    // Only the part before '?' is normalised; dots in a query are data. "/a/../b?x=../y" becomes
    // "/b?x=../y".
    path = remove_dot_segments(ref.substr(0, q)) + (q == std::string::npos ? "" : ref.substr(q));
  } else if (ref[0] == '?') {
    path = base_no_query + ref;
  } else {
    size_t q = ref.find('?');
    // The reference replaces what follows the base's last '/': "/a/b?x=1" with "../c" merges to
    // "/a/../c" and ends as "/c". If the base has no '/', rfind gives npos, npos + 1 wraps to 0
    // and the prefix is empty.
    std::string merged = base_no_query.substr(0, base_no_query.rfind('/') + 1) + ref.substr(0, q);
    path = remove_dot_segments(merged) + (q == std::string::npos ? "" : ref.substr(q));
  }
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  if (path.size() >= QV_URL_MAX_LEN) return HTTP_ERR_BAD_REDIRECT;
  // Host, port and the rest come from the base; only the path is replaced. The copy must come
  // first, or it would overwrite the new path.
  qv_url_object_copy(out, base);
  out->convert_step = 0;
  out->convert_step_saved = 0;
  int32_t ret = qv_url_object_set_path(out, path.c_str(), static_cast<int32_t>(path.size()));
  return ret == 0 ? 0 : HTTP_ERR_BAD_REDIRECT;
}

int32_t http_resource_set_redirect_url(HTTP_RESOURCE *resource, const char *location,
                                       uint32_t length, const URL_OBJECT *base) {
  if (resource == nullptr) return HTTP_ERR_NO_RESOURCE;
  // Resolving into a local keeps the previous redirect URL when the Location is bad, and lets base
  // be the resource's own _redirect_url. In a chain of redirects the caller should pass the URL
  // that answered, since null resolves against the original one.
  URL_OBJECT resolved;
  int32_t ret =
      http_resolve_location(base != nullptr ? base : &resource->_url, location, length, &resolved);
  if (ret != 0) return ret;
  if (resource->_redirect_url == nullptr) {
    void *mem = nullptr;
    ret = qv_malloc(sizeof(URL_OBJECT), &mem);
    if (ret != 0) return ret;
    resource->_redirect_url = static_cast<URL_OBJECT *>(mem);
  }
  qv_url_object_copy(resource->_redirect_url, &resolved);
  return 0;
}

int32_t http_resource_get_file_name(HTTP_RESOURCE *resource, char *buffer, uint32_t size,
                                    int32_t allow_fallback) {
  if (resource == nullptr || buffer == nullptr || size == 0) return 0;
  const char *server = resource->_server_file_name;
  if (server != nullptr) {
    // The suffix test uses the raw name, before decoding. A server name that fails here does not
    // lead to the URL names: those are tried in this stage only when there is no server name.
    const char *dot = qv_strrchr(server, '.');
    if (dot != nullptr && names_binary(dot, qv_strlen(dot)) &&
        take_name(server, qv_strlen(server), nullptr, buffer, size)) {
      return 1;
    }
  } else {
    const URL_OBJECT *own = &resource->_url;
    const URL_OBJECT *redirect = resource->_redirect_url;
    // "/get?id=5" redirected to "/f/setup.zip" gives "setup.zip". Once this condition holds, a
    // refused redirect name does not fall through to the resource's own URL.
    if (own->has_query && redirect != nullptr && redirect->is_binary && !redirect->has_query) {
      if (take_name(redirect->file_name, redirect->file_name_len, redirect->suffix, buffer, size)) {
        return 1;
      }
    } else if (own->is_binary &&
               take_name(own->file_name, own->file_name_len, own->suffix, buffer, size)) {
      return 1;
    }
  }
  if (!allow_fallback) return 0;
  // Here the name is checked and copied as received, without decoding, and needs no known suffix.
  if (server != nullptr && qv_is_file_name_valid(server) == 1 && qv_strlen(server) < size) {
    qv_strncpy(buffer, server, size);
    return 1;
  }
  const URL_OBJECT *url = &resource->_url;
  // Uses the resource's own URL even after a redirect, takes a name of unknown type too, and adds
  // no suffix.
  if (take_name(url->file_name, url->file_name_len, nullptr, buffer, size)) return 1;
  // The last resort: host "example.com" gives "example.com.html". It can still fail when buffer is
  // too small or the result is no valid file name.
  std::string host_name = std::string(url->host) + ".html";
  if (host_name.size() >= size || qv_is_file_name_valid(host_name.c_str()) != 1) return 0;
  qv_memcpy(buffer, host_name.c_str(), host_name.size() + 1);
  return 1;
}
