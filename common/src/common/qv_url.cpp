// The URL object: parsing a URL into its parts, replacing its path after a redirect, rebuilding
// it without user and password, and the file suffix of its path.
#include "common/qv_url.h"

#include "common/qv_string.h"
#include "common/qv_url_internal.h"

using qv_url_detail::find_in;
using qv_url_detail::find_last_in;
using qv_url_detail::find_text_in;
using qv_url_detail::kWorkSize;

const char *const g_url_type[QV_URL_TYPE_COUNT] = {
    "http://", "ftp://",   "mms://",  "https://", "mmst://", "peer://",
    "rtsp://", "rtspt://", "ftps://", "sftp://",  "UNKNOWN",
};

const uint32_t g_url_default_port[QV_URL_TYPE_COUNT] = {80,  21,  1755, 443, 1755, 3077,
                                                        554, 554, 21,   80,  80};

namespace {

constexpr int32_t kMinUrlLength = 9;
// Must equal the size of the user and password arrays in URL_OBJECT, because both are filled and
// decoded with this bound.
constexpr int32_t kUserSize = 64;
// One less than the host array, which leaves room for the terminator.
constexpr int32_t kHostMax = 127;
// The shortest name qv_url_check_host can accept has a byte on both sides of a dot, as in "a.b".
constexpr int32_t kHostMin = 3;
constexpr uint32_t kPortMax = 65535;
constexpr char kDomainMarker[] = "?domain=";
constexpr int32_t kDomainMarkerLength = sizeof(kDomainMarker) - 1;

// Copies [begin, end) into a field of size bytes; false when it does not fit with a terminator.
bool copy_part(char *field, int32_t size, const char *begin, const char *end) {
  const int32_t n = static_cast<int32_t>(end - begin);
  // A field of 64 bytes takes at most 63, and nothing is written when the part is longer.
  if (n > size - 1) return false;
  qv_memcpy(field, begin, static_cast<size_t>(n));
  field[n] = 0;
  return true;
}

// Percent-decodes a user or password field in place; false when decoding fails or the result
// would carry a line break or a NUL into a login.
bool decode_login_field(char *field) {
  char decoded[kUserSize];
  int32_t length = 0;
  // Reserved characters are decoded too, so "a%40b" becomes "a@b". This is why the fields are
  // split at ':' and '@' first and decoded afterwards. Decoding never lengthens a text, so the
  // result fits back into the field.
  if (qv_url_detail::percent_decode(field, decoded, kUserSize, false, &length) < 0) return false;
  // The check goes by the decoded length, since a string function would stop at a decoded "%00"
  // and miss it.
  if (qv_url_detail::has_line_break_or_nul(decoded, length)) return false;
  qv_memcpy(field, decoded, static_cast<size_t>(length) + 1);
  return true;
}

void set_no_file_suffix(URL_OBJECT *object) {
  qv_memset(object->suffix, 0, sizeof object->suffix);
  qv_strncpy(object->suffix, ".html", sizeof object->suffix);
  object->is_binary = 0;
}

// With kNoFile the path ends in '/' and the caller supplies the defaults, though dir may already
// be set. kRefused means that the directory or the name is longer than QV_URL_MAX_PART.
enum class PathSplit { kFile, kNoFile, kRefused };

// Splits object->path into the directory part and the file name. query is the index of the
// '?' that starts the query within the path, or -1. The file name starts behind the last '/'
// before the query; a segment that starts with the query names the file in its parameters.
PathSplit split_path(URL_OBJECT *object, int32_t query) {
  char *path = object->path;
  const int32_t path_len = static_cast<int32_t>(qv_strlen(path));
  // The search for the last '/' stops at the query, so slashes in parameters do not move the
  // split. In "/a/b.zip?x=/c" the query is at 8 and the last '/' before it at 2, which gives the
  // directory "/a/" and the name "b.zip" of 8 - 3 = 5 bytes.
  const char *limit = query >= 0 ? path + query : path + path_len;
  const char *last_slash = find_last_in(path, limit, '/');
  const int32_t first = last_slash != nullptr ? static_cast<int32_t>(last_slash - path) + 1 : 0;
  // A file directly under the root leaves dir null and dir_len 0, so readers of dir must expect
  // null.
  if (last_slash != nullptr && last_slash != path) {
    const int32_t dir_len = first;
    if (dir_len > QV_URL_MAX_PART) return PathSplit::kRefused;
    object->dir = path;
    object->dir_len = static_cast<uint32_t>(dir_len);
    object->dir_encode_mode = static_cast<uint32_t>(url_get_encode_mode(path, dir_len));
  }
  if (path[first] == 0) return PathSplit::kNoFile;

  char *segment = path + first;
  char *name = segment;
  int32_t name_len;
  if (query < 0) {
    name_len = path_len - first;
  } else if (query > first) {
    name_len = query - first;
  } else {
    // "?...": the value of the last parameter, else the part before an '_' that follows a '.',
    // else everything behind the '?'.
    char *end = path + path_len;
    const char *last_q = find_last_in(segment, end, '?');
    const char *last_eq = find_last_in(segment, end, '=');
    char *behind_q = segment + 1;
    const char *underscore = find_in(behind_q, end, '_');
    // In "/?id=7&f=a.zip" the name is "a.zip". The '=' must stand behind the last '?' and have a
    // value, so "?f=" falls through to the other cases.
    if (last_eq != nullptr && last_eq > last_q && last_eq + 1 < end) {
      name = const_cast<char *>(last_eq) + 1;
      // In "?a.zip_12" the '_' ends the name "a.zip". Without a '.' before it, the '_' is taken as
      // part of the name.
      name_len = static_cast<int32_t>(end - name);
    } else if (underscore != nullptr && underscore != behind_q &&
               find_in(behind_q, underscore, '.') != nullptr) {
      name = behind_q;
      name_len = static_cast<int32_t>(underscore - behind_q);
    } else {
      // A lone '?' ends up here with a length of 0 and still counts as a file.
      name = behind_q;
      name_len = static_cast<int32_t>(end - behind_q);
    }
  }
  if (name_len > QV_URL_MAX_PART) return PathSplit::kRefused;
  // The name is not terminated when a query follows, so it has to be read together with
  // file_name_len.
  object->file_name = name;
  object->file_name_len = static_cast<uint32_t>(name_len);
  object->file_name_encode_mode = static_cast<uint32_t>(url_get_encode_mode(name, name_len));
  // Comes last because it reads file_name, file_name_len and has_query. The callers therefore set
  // has_query before they call split_path.
  qv_get_file_suffix(object);
  return PathSplit::kFile;
}

// The user information before the host (step 3 of parsing): sets user and password and returns
// where the host starts, or null when the URL is refused.
char *parse_user_info(char *p, URL_OBJECT *object) {
  char *end = p + qv_strlen(p);
  // Everything is looked for before the first '/', so an '@' or ':' in the path does not count as
  // user information.
  const char *slash = find_in(p, end, '/');
  const char *region_end = slash != nullptr ? slash : end;
  const char *user_end = find_last_in(p, region_end, '@');
  const bool at_sign = user_end != nullptr;
  if (!at_sign) {
    // "user:host.name" without an '@': a ':' that comes before the last '.' ends a user name.
    const char *colon = find_in(p, region_end, ':');
    if (colon != nullptr) {
      const char *last_dot = find_last_in(p, region_end, '.');
      // A ':' with no dot in the region leaves no host that could be accepted, as in
      // "localhost:80".
      if (last_dot == nullptr) return nullptr;
      if (colon < last_dot) user_end = colon + 1;
    }
  }
  if (user_end == nullptr) return p;

  // The first ':' separates the two fields, so further ones belong to the password. In the form
  // without an '@', user_end is just behind the ':', which makes the password empty.
  const char *colon = find_in(p, user_end, ':');
  if (colon != nullptr) {
    if (!copy_part(object->user, kUserSize, p, colon)) return nullptr;
    if (!copy_part(object->password, kUserSize, colon + 1, user_end)) return nullptr;
  } else if (!copy_part(object->user, kUserSize, p, user_end)) {
    return nullptr;
  }
  if (!decode_login_field(object->user) || !decode_login_field(object->password)) return nullptr;
  return const_cast<char *>(at_sign ? user_end + 1 : user_end);
}

// Host and port (step 5 of parsing). Returns the first byte behind them ('/' or the end), or
// null when the URL is refused.
char *parse_host_and_port(char *h, bool domain_form, URL_OBJECT *object) {
  char *end = h + qv_strlen(h);
  char *slash = const_cast<char *>(find_in(h, end, '/'));
  char *s = slash != nullptr ? slash : end;
  // A ':' behind the first '/' belongs to the path and starts no port.
  const char *colon = find_in(h, end, ':');
  const bool has_port = colon != nullptr && colon < s;
  const char *host_end = has_port ? colon : s;
  if (host_end - h < kHostMin) return nullptr;
  const char *name_end = host_end;
  if (domain_form) {
    // For "a.com?domain=b.com/x" the host is "a.com", and the name behind the marker is skipped. A
    // port in front of the marker makes host_end come before it, which refuses the URL.
    const char *marker = find_text_in(h, end, kDomainMarker);
    if (marker == nullptr || marker >= host_end) return nullptr;
    name_end = marker;
    if (name_end - h < kHostMin) return nullptr;
  }
  if (name_end - h > kHostMax) return nullptr;
  // The result can be ignored because the length was just limited to kHostMax.
  copy_part(object->host, sizeof object->host, h, name_end);
  if (qv_url_check_host(object->host) != 0) return nullptr;
  if (has_port) {
    uint32_t port = 0;
    for (const char *p = colon + 1; p < s; p++) {
      if (*p < '0' || *p > '9') return nullptr;
      port = port * 10 + static_cast<uint32_t>(*p - '0');
      // Testing after each digit keeps the sum from overflowing, however many digits follow: it
      // never exceeds 65535 * 10 + 9 before it is refused.
      if (port > kPortMax) return nullptr;
    }
    // An empty port, as in "a.com:/", also arrives as 0 and keeps the default that
    // qv_url_to_object stored beforehand.
    if (port != 0) object->port = port;
  }
  return s;
}

}  // namespace

int32_t qv_get_url_type(const char *text, int32_t length) {
  if (text == nullptr || length <= 8) return QV_URL_TYPE_UNKNOWN;
  // Stops at 9 bytes or at the terminator, whichever comes first, so length matters just for the
  // test above. A prefix may start a little later than the first byte, as long as it ends within
  // these 9.
  const char *end = text;
  while (end < text + kMinUrlLength && *end != 0) end++;
  if (find_text_in(text, end, g_url_type[QV_URL_TYPE_HTTP]) != nullptr) return QV_URL_TYPE_HTTP;
  if (find_text_in(text, end, g_url_type[QV_URL_TYPE_FTP]) != nullptr) return QV_URL_TYPE_FTP;
  if (find_text_in(text, end, g_url_type[QV_URL_TYPE_HTTPS]) != nullptr) {
    return QV_URL_TYPE_HTTPS;
  }
  return QV_URL_TYPE_UNKNOWN;
}

const char *qv_find_url_head(const char *text, int32_t length) {
  if (text == nullptr || length < kMinUrlLength) return nullptr;
  char copy[kWorkSize];
  // The copy is bounded and terminated, and a hit in it is turned back into a position in text by
  // its offset at the end.
  const int32_t n = qv_url_detail::copy_bounded(copy, kWorkSize, text, length);
  // The earliest prefix wins, so that a URL carried in another's query is not taken for it.
  static const int32_t kTypes[] = {QV_URL_TYPE_HTTP, QV_URL_TYPE_FTP, QV_URL_TYPE_HTTPS};
  const char *best = nullptr;
  for (int32_t type : kTypes) {
    const char *hit = find_text_in(copy, copy + n, g_url_type[type]);
    if (hit != nullptr && length - (hit - copy) > kMinUrlLength &&
        (best == nullptr || hit < best)) {
      best = hit;
    }
  }
  return best != nullptr ? text + (best - copy) : nullptr;
}

int32_t qv_url_check_host(const char *host) {
  if (host == nullptr) return -1;
  // Starting at 1 rules out a leading dot, and the test of host[0] keeps an empty host from being
  // read past its terminator. "a.b" passes; ".a", "a." and "localhost" do not.
  for (int32_t i = 1; host[0] != 0 && host[i] != 0; i++) {
    if (host[i] == '.' && host[i + 1] != 0) return 0;
  }
  return -1;
}

int32_t qv_url_to_object(const char *url, int32_t length, URL_OBJECT *object) {
  if (url == nullptr || object == nullptr) return -1;
  if (length < kMinUrlLength || length >= QV_URL_MAX_LEN) return -1;
  const char *head = qv_find_url_head(url, length);
  if (head == nullptr) return -1;
  char work[kWorkSize];
  const int32_t from_head = length - static_cast<int32_t>(head - url);
  // A shorter copy means a NUL lies within the given length, and such a URL is refused.
  if (qv_url_detail::copy_bounded(work, kWorkSize, head, from_head) != from_head) return -1;
  // Failures above leave the caller's object untouched; those below leave it partly filled.
  qv_memset(object, 0, sizeof *object);
  const int32_t type = qv_get_url_type(work, static_cast<int32_t>(qv_strlen(work)));
  if (type == QV_URL_TYPE_UNKNOWN) return -1;
  object->type = static_cast<uint32_t>(type);
  object->port = g_url_default_port[type];
  // The work copy starts at the scheme, so skipping the prefix's length lands on the user
  // information or the host.
  char *p = work + qv_strlen(g_url_type[type]);
  char *end = p + qv_strlen(p);

  // The query: a '?' behind the first '/', or the "?domain=" form whose host is followed by the
  // name of another host before the path.
  const char *query = nullptr;
  bool domain_form = false;
  // In an FTP URL a '?' is an ordinary byte of the file name.
  if (type != QV_URL_TYPE_FTP) {
    const char *slash = find_in(p, end, '/');
    query = find_in(p, end, '?');
    if (query != nullptr) {
      if (slash != nullptr && slash < query) {
        object->has_query = 1;
      } else {
        const char *marker = find_text_in(p, end, kDomainMarker);
        if (marker == nullptr) return -1;
        const char *after = marker + kDomainMarkerLength;
        // The real query is the '?' behind the second host's path. "a.com?domain=b.com/f?x=1" has
        // its query at "?x=1"; a second '?' without a '/' before it is refused.
        const char *q2 = find_in(after, end, '?');
        const char *s2 = find_in(after, end, '/');
        if (q2 != nullptr) {
          if (s2 == nullptr || s2 > q2) return -1;
          object->has_query = 1;
        }
        domain_form = true;
        query = q2;
      }
    }
  }

  char *host = parse_user_info(p, object);
  if (host == nullptr) return -1;
  // With a query the text is left whole, because a parameter value may itself be a URL.
  if (query == nullptr) {
    // A second URL run on behind the first one is not part of it.
    char *second = const_cast<char *>(find_text_in(p, end, g_url_type[QV_URL_TYPE_HTTP]));
    if (second != nullptr) {
      // A second prefix inside the user information would cut the host away, so that URL is
      // refused.
      if (second < host) return -1;
      *second = 0;
    }
  }
  qv_trim_postfix_lws(work);
  // The cut and the trim may have shortened the text, so the end is taken again before anything
  // below relies on it.
  end = work + qv_strlen(work);
  if (query != nullptr && query >= end) query = nullptr;
  if (qv_url_detail::has_line_break_or_nul(work, static_cast<int32_t>(end - work))) return -1;

  char *path_start = parse_host_and_port(host, domain_form, object);
  if (path_start == nullptr) return -1;

  PathSplit split = PathSplit::kNoFile;
  if (*path_start != '/') {
    // The zero fill above already supplies the terminator behind this '/'.
    object->path[0] = '/';
  } else {
    if (!copy_part(object->path, sizeof object->path, path_start, end)) return -1;
    const int32_t query_index =
        query != nullptr && query > path_start ? static_cast<int32_t>(query - path_start) : -1;
    split = split_path(object, query_index);
  }
  if (split == PathSplit::kRefused) return -1;
  if (split == PathSplit::kNoFile) {
    if (type == QV_URL_TYPE_FTP) {
      object->dir = object->path;
      object->file_name = object->path;
      object->dir_len = qv_strlen(object->path);
      object->file_name_len = object->dir_len;
    } else {
      set_no_file_suffix(object);
    }
  }
  return 0;
}

int32_t qv_url_object_set_path(URL_OBJECT *object, const char *path, int32_t length) {
  if (object == nullptr || path == nullptr || length < 1 || length >= QV_URL_MAX_LEN) return -1;
  if (qv_url_detail::has_line_break_or_nul(path, length)) return -1;
  char copy[kWorkSize];  // path may point into object->path
  qv_memcpy(copy, path, static_cast<size_t>(length));
  qv_memset(object->path, 0, sizeof object->path);
  qv_memcpy(object->path, copy, static_cast<size_t>(length));
  // The old pointers and lengths describe the overwritten path. Type, host, port and login are
  // kept.
  object->dir = nullptr;
  object->file_name = nullptr;
  object->dir_len = 0;
  object->file_name_len = 0;
  object->dir_encode_mode = 0;
  object->file_name_encode_mode = 0;
  object->has_query = 0;
  object->is_binary = 0;
  qv_memset(object->suffix, 0, sizeof object->suffix);
  if (length == 1) {
    set_no_file_suffix(object);
    return 0;
  }
  // The search starts at the second byte, so a path that begins with '?' has no query by this
  // count.
  const char *query = find_in(object->path + 1, object->path + length, '?');
  object->has_query = query != nullptr ? 1 : 0;
  const int32_t query_index = query != nullptr ? static_cast<int32_t>(query - object->path) : -1;
  const PathSplit split = split_path(object, query_index);
  // By now the former path is gone, so after this failure the object cannot be used with its old
  // target.
  if (split == PathSplit::kRefused) return -1;
  if (split == PathSplit::kNoFile) {
    object->file_name = nullptr;
    object->file_name_len = 0;
    object->file_name_encode_mode = 0;
    object->has_query = 0;
    set_no_file_suffix(object);
  }
  return 0;
}

int32_t qv_url_object_copy(URL_OBJECT *dest, const URL_OBJECT *src) {
  if (dest == nullptr || src == nullptr) return -1;
  // memcpy must not be given overlapping memory, and a record copied onto itself needs no change.
  if (dest == src) return 0;
  qv_memcpy(dest, src, sizeof *dest);
  // After the plain copy both pointers still refer to src->path, so they are rebuilt from their
  // offsets; otherwise they would dangle once src is gone.
  if (src->dir != nullptr) dest->dir = dest->path + (src->dir - src->path);
  if (src->file_name != nullptr) dest->file_name = dest->path + (src->file_name - src->path);
  return 0;
}

int32_t url_object_to_noauth_decode_string(const char *url, char *dest, int32_t size) {
  if (url == nullptr || dest == nullptr || size < kWorkSize) return -1;
  URL_OBJECT object;
  if (qv_url_to_object(url, static_cast<int32_t>(qv_strlen(url)), &object) != 0) return -1;
  char text[kWorkSize];
  int32_t used;
  if (object.port != g_url_default_port[object.type]) {
    used =
        qv_snprintf(text, kWorkSize, "%s%s:%u", g_url_type[object.type], object.host, object.port);
  } else {
    used = qv_snprintf(text, kWorkSize, "%s%s", g_url_type[object.type], object.host);
  }
  if (used < 0 || used >= kWorkSize - 1) return -1;
  int32_t path_len = 0;
  // Escapes of reserved characters stay, so "%2F" does not turn into a new path separator while
  // "%20" becomes a space.
  const int32_t escapes =
      qv_url_detail::percent_decode(object.path, text + used, kWorkSize - used, true, &path_len);
  if (escapes < 0 || qv_url_detail::has_line_break_or_nul(text + used, path_len)) return -1;
  qv_trim_postfix_lws(text);
  // dest is overwritten before the comparison with url below, so the two must not overlap.
  qv_memset(dest, 0, static_cast<size_t>(size));
  qv_strncpy(dest, text, static_cast<size_t>(size));
  if (qv_strcmp(text, url) == 0) return 0;
  return escapes > 0 ? escapes : 1;
}

int32_t qv_is_url_has_user_name(const char *url) {
  if (url == nullptr) return 0;
  URL_OBJECT object;
  if (qv_url_to_object(url, static_cast<int32_t>(qv_strlen(url)), &object) != 0) return 0;
  return object.user[0] != 0 ? 1 : 0;
}

int32_t qv_get_file_suffix(URL_OBJECT *object) {
  if (object == nullptr) return -1;
  qv_memset(object->suffix, 0, sizeof object->suffix);
  object->is_binary = 0;
  if (object->file_name == nullptr) return -1;
  char decoded[kWorkSize];
  if (object->has_query) {
    // With a query the whole path is searched, since the download's name may stand in a parameter.
    // The search lower-cases its text, so it works on the decoded copy and leaves the path as it
    // is.
    if (url_object_decode_ex(object->path, decoded, kWorkSize) < 0) return -1;
    object->is_binary = static_cast<uint32_t>(qv_is_binary_file(decoded, object->suffix));
    if (object->is_binary) return 0;
    const char *name_end = object->file_name + object->file_name_len;
    const char *dot = find_last_in(object->file_name, name_end, '.');
    // The length includes the dot: at least one byte must follow it, and the terminator must still
    // fit. For "/f.php?id=3" the suffix is ".php".
    if (dot != nullptr && name_end - dot >= 2 && name_end - dot < QV_URL_MAX_SUFFIX) {
      copy_part(object->suffix, QV_URL_MAX_SUFFIX, dot, name_end);
    }
    return 0;
  }
  // Without a query the name runs to the end of the path, so it can be decoded as a terminated
  // string. The dot is looked for afterwards, which lets "a%2Ezip" yield ".zip".
  if (url_object_decode_ex(object->file_name, decoded, kWorkSize) < 0) return -1;
  const char *dot = qv_strrchr(decoded, '.');
  if (dot != nullptr) {
    const int32_t n = static_cast<int32_t>(qv_strlen(dot));
    if (n >= 2 && n < QV_URL_MAX_SUFFIX) {
      copy_part(object->suffix, QV_URL_MAX_SUFFIX, dot, dot + n);
      // The call lower-cases the stored suffix in place, so ".ZIP" is kept as ".zip".
      object->is_binary = static_cast<uint32_t>(qv_is_binary_file(object->suffix, nullptr));
    }
  }
  return 0;
}
