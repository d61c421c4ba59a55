// Fuzzes the URL parser and everything built on it: a parsed object keeps its limits and its
// pointers inside its path, a file name taken from any URL is a valid file name (never "." or
// ".."), no variant of a path holds a line break, and the escaping calls stay in their buffers
// and terminate their output.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qv_url.h"
#include "interface/qv_file.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

bool terminated_within(const char *field, size_t size) {
  return memchr(field, 0, size) != nullptr;
}

bool has_line_break(const char *text) {
  return strpbrk(text, "\r\n") != nullptr;
}

void check_object(const URL_OBJECT &o) {
  check(o.type == QV_URL_TYPE_HTTP || o.type == QV_URL_TYPE_FTP || o.type == QV_URL_TYPE_HTTPS);
  check(terminated_within(o.user, sizeof o.user) &&
        terminated_within(o.password, sizeof o.password));
  check(terminated_within(o.host, sizeof o.host) && terminated_within(o.path, sizeof o.path));
  check(terminated_within(o.suffix, sizeof o.suffix));
  const size_t host_len = strlen(o.host);
  check(host_len >= 3 && host_len <= 127 && qv_url_check_host(o.host) == 0);
  check(o.port >= 1 && o.port <= 65535);
  check(o.path[0] == '/' && !has_line_break(o.path));
  check(!has_line_break(o.user) && !has_line_break(o.password));
  const size_t path_len = strlen(o.path);
  if (o.dir != nullptr) {
    check(o.dir == o.path && o.dir_len <= path_len && o.dir_len <= QV_URL_MAX_PART);
  }
  if (o.file_name != nullptr) {
    check(o.file_name >= o.path && o.file_name + o.file_name_len <= o.path + path_len);
    check(o.file_name_len <= QV_URL_MAX_PART);
  }
  check(o.dir_encode_mode <= QV_URL_ENCODE_UTF8_ESCAPED);
  check(o.file_name_encode_mode <= QV_URL_ENCODE_UTF8_ESCAPED);
}

void check_escaping(const char *text) {
  char small[24];
  char big[1024];
  const size_t length = strlen(text);
  for (int32_t size : {1, 5, 24}) {
    // Each call refuses a text longer than its room before writing; otherwise its output is
    // terminated within the room whether it fits or not.
    const bool written = length <= static_cast<size_t>(size);
    memset(small, 'x', sizeof small);
    url_object_encode(text, small, size);
    if (written) check(terminated_within(small, static_cast<size_t>(size)));
    memset(small, 'x', sizeof small);
    url_object_decode(text, small, size);
    if (written) check(terminated_within(small, static_cast<size_t>(size)));
    memset(small, 'x', sizeof small);
    url_object_decode_ex(text, small, size);
    check(terminated_within(small, static_cast<size_t>(size)));
  }
  if (url_object_encode(text, big, sizeof big) >= 0) check(!has_line_break(big));
}

void check_variants(const char *path) {
  char dest[1024];
  int32_t step = 0;
  int32_t last = 0;
  for (int32_t round = 0; round < 12; round++) {
    if (url_convert_format(path, static_cast<int32_t>(strlen(path)), dest, sizeof dest, &step) !=
        0) {
      check(step == QV_URL_STEP_END);
      return;
    }
    check(step >= 1 && step <= 8 && step != last && !has_line_break(dest));
    last = step;
  }
  abort();  // the steps must run out
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1100) return 0;
  const std::string input(reinterpret_cast<const char *>(data), size);
  const char *text = input.c_str();
  const int32_t length = static_cast<int32_t>(size);

  URL_OBJECT object;
  if (qv_url_to_object(text, length, &object) == 0) {
    check_object(object);
    URL_OBJECT copy;
    qv_url_object_copy(&copy, &object);
    check_object(copy);
    check_variants(object.path);
    if (qv_url_object_set_path(&object, object.path, static_cast<int32_t>(strlen(object.path))) ==
        0) {
      check_object(object);
    }
  }
  if (length > 0 && strlen(text) >= size) {
    char name[QV_URL_FILE_NAME_SIZE];
    memset(name, 'x', sizeof name);
    if (qv_get_file_name_from_url(text, length, name) == 0) {
      check(terminated_within(name, sizeof name) && qv_is_file_name_valid(name) == 1);
    }
    char rebuilt[1024];
    if (url_object_to_noauth_decode_string(text, rebuilt, sizeof rebuilt) >= 0) {
      check(!has_line_break(rebuilt));
    }
  }
  check_escaping(text);

  // The product forms and fingerprints on the same bytes.
  uint8_t cid[20];
  uint8_t gcid[20];
  uint64_t file_size = 0;
  char name[QV_URL_FILE_NAME_SIZE];
  if (qv_parse_lumbra_vod_url(text, length, cid, gcid, &file_size, name) == 0) {
    check(qv_is_file_name_valid(name) == 1);
  }
  qv_get_cid_filesize_from_lan_url(text, cid, &file_size);
  uint32_t hash;
  int32_t sum;
  if (length > 0) qv_get_url_hash_value(text, length, &hash);
  qv_get_url_sum(text, length, &sum);
  qv_check_if_in_nat_url(text);
  is_cmwap_prompt_page(text, length);
  return 0;
}
