// File names derived from URLs: the known download suffixes, decoding a name taken from a path,
// and making it a valid file name. A name from a URL becomes part of a path on disk, so what
// leaves here always passes the file-name validator (never empty, "." or "..").
#include "common/qv_string.h"
#include "common/qv_url.h"
#include "common/qv_url_internal.h"
#include "interface/qv_file.h"

using qv_url_detail::kWorkSize;

const char *const postfixs[QV_URL_POSTFIX_COUNT] = {
    ".exe", ".mp3",  ".avi",  ".rmvb", ".rm",  ".rar", ".zip",     ".iso", ".wma", ".wmv", ".msi",
    ".asf", ".mpeg", ".mpga", ".mpg",  ".gif", ".wmp", ".torrent", ".jpg", ".bz2", ".bmp", ".ra",
    ".gz",  ".3gp",  ".dat",  ".arj",  ".cab", ".pdf", ".jar",     ".bin", ".lzh", ".swf", ".chm",
    ".flv", ".mov",  ".mpq",  ".csf",  ".zup", ".doc", ".tar",     ".ipa",
};

namespace {

constexpr int32_t kNameMax = QV_URL_FILE_NAME_SIZE - 1;
constexpr char kUnknownName[] = "UNKNOWN_FILE_NAME";

// A byte that a file name may hold: the validator's rule applied to the byte alone ('.' is
// refused only as a whole name).
bool is_name_byte_valid(char byte) {
  if (byte == '.') return true;
  const char one[2] = {byte, 0};
  return qv_is_file_name_valid(one) == 1;
}

// Appends suffix to name (a QV_URL_FILE_NAME_SIZE buffer), cutting the name when both do not
// fit, so that the result keeps its suffix.
void append_suffix(char *name, const char *suffix) {
  const int32_t suffix_len = static_cast<int32_t>(qv_strlen(suffix));
  if (suffix_len > kNameMax) return;
  int32_t name_len = static_cast<int32_t>(qv_strlen(name));
  if (name_len + suffix_len > kNameMax) {
    name_len = kNameMax - suffix_len;
    name[name_len] = 0;
  }
  qv_memcpy(name + name_len, suffix, static_cast<size_t>(suffix_len) + 1);
}

bool is_dots_only_name(const char *name) {
  return qv_strcmp(name, ".") == 0 || qv_strcmp(name, "..") == 0;
}

}  // namespace

int32_t qv_is_binary_file(char *text, char *suffix) {
  if (text == nullptr) return 0;
  qv_string_to_low_case(text);
  for (const char *postfix : postfixs) {
    if (qv_strstr(text, postfix, 0) != nullptr) {
      if (suffix != nullptr) {
        qv_memset(suffix, 0, QV_URL_MAX_SUFFIX);
        qv_strncpy(suffix, postfix, QV_URL_MAX_SUFFIX - 1);
      }
      return 1;
    }
  }
  return 0;
}

int32_t qv_decode_file_name(char *name, const char *suffix) {
  if (name == nullptr || name[0] == 0) return 0;
  char decoded[kWorkSize];
  if (url_object_decode_ex(name, decoded, kWorkSize) < 0) return 0;
  // A decoded '/' leaves only the last part, when that part is long enough to be a name.
  const char *part = decoded;
  const char *slash = qv_strrchr(decoded, '/');
  if (slash != nullptr && qv_strlen(slash) >= 3) part = slash + 1;
  char result[QV_URL_FILE_NAME_SIZE] = {};
  qv_url_detail::copy_bounded(result, QV_URL_FILE_NAME_SIZE, part, kNameMax);
  char *semicolon = qv_strchr(result, ';', 0);
  if (semicolon != nullptr) *semicolon = 0;
  if (suffix != nullptr && suffix[0] != 0) {
    const char *dot = qv_strrchr(result, '.');
    const bool has_extension = dot != nullptr && dot != result && qv_strlen(dot) >= 3;
    if (!has_extension || qv_stricmp(dot, suffix) != 0) append_suffix(result, suffix);
  }
  qv_memset(name, 0, QV_URL_FILE_NAME_SIZE);
  qv_memcpy(name, result, qv_strlen(result));
  return 1;
}

int32_t qv_get_valid_name(char *name, char *suffix) {
  if (name == nullptr) return 0;
  for (char *p = name; *p != 0; p++) {
    if (!is_name_byte_valid(*p)) *p = '_';
  }
  if (suffix != nullptr) {
    for (char *p = suffix; *p != 0; p++) {
      if (!is_name_byte_valid(*p)) *p = '_';
    }
    if (qv_strlen(suffix) >= 2) {
      const char *dot = qv_strrchr(name, '.');
      if (dot == nullptr || qv_stricmp(dot, suffix) != 0) append_suffix(name, suffix);
    }
  }
  if (name[0] == 0 || is_dots_only_name(name)) {
    qv_memset(name, 0, sizeof kUnknownName);
    qv_memcpy(name, kUnknownName, sizeof kUnknownName - 1);
  }
  return 0;
}

int32_t qv_get_file_name_from_url(const char *url, int32_t length, char *name) {
  if (url == nullptr || name == nullptr) return -1;
  if (length <= 0 || length > QV_URL_MAX_LEN || static_cast<uint32_t>(length) > qv_strlen(url)) {
    return -1;
  }
  URL_OBJECT object;
  if (qv_url_to_object(url, length, &object) != 0) return -1;
  qv_memset(name, 0, QV_URL_FILE_NAME_SIZE);
  if (object.file_name != nullptr) {
    const int32_t n = object.file_name_len < static_cast<uint32_t>(kNameMax)
                          ? static_cast<int32_t>(object.file_name_len)
                          : kNameMax;
    qv_memcpy(name, object.file_name, static_cast<size_t>(n));
    if (qv_decode_file_name(name, object.suffix) == 0 || qv_is_file_name_valid(name) != 1) {
      qv_get_valid_name(name, object.suffix);
    }
  } else {
    qv_snprintf(name, QV_URL_FILE_NAME_SIZE, "%s.html", object.host);
    if (qv_is_file_name_valid(name) != 1) qv_get_valid_name(name, nullptr);
  }
  return 0;
}
