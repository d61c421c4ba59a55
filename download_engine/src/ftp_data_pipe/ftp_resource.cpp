// The FTP resource: one ftp:// URL of a download with what outlives a single pipe (the encoding
// steps that worked, the file size, whether the server takes REST).
#include <cstring>
#include <string>

#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "interface/qv_file.h"

namespace {

// Null until the module is initialized. Creation and destruction both use it to choose between
// slab and heap, so a resource must be destroyed in the same module state it was created in.
SLAB *g_resource_slab = nullptr;

// Works on a local copy, so the caller's buffer is written only when decoding, validation and the
// size test have all passed. The length limit leaves at least one zero byte behind the copied
// name.
bool take_name(const char *name, uint32_t length, const char *suffix, char *buffer, uint32_t size) {
  if (name == nullptr || length == 0 || length >= QV_URL_FILE_NAME_SIZE) return false;
  char work[QV_URL_FILE_NAME_SIZE] = {0};
  memcpy(work, name, length);
  if (qv_decode_file_name(work, suffix) != 1) return false;
  if (qv_is_file_name_valid(work) != 1) return false;
  uint32_t n = qv_strlen(work);
  // The terminator needs a byte as well: a name of 10 characters requires a size of 11 or more.
  if (n >= size) return false;
  memcpy(buffer, work, n + 1);
  return true;
}

}  // namespace

int32_t ftp_resource_module_init(void) {
  if (g_resource_slab != nullptr) return 0;
  int32_t ret = mpool_create_slab(sizeof(FTP_RESOURCE), 32, nullptr, &g_resource_slab);
  return ret == 0x0FFFFFFF ? -1 : ret;
}

int32_t ftp_resource_module_uninit(void) {
  if (g_resource_slab != nullptr) mpool_destory_slab(g_resource_slab);
  g_resource_slab = nullptr;
  return 0;
}

// Accepts only an FTP URL of 1 to 1023 bytes that names a file and has no query. *resource is set
// only on success, so after an error the caller's pointer is unchanged.
int32_t ftp_resource_create(const char *url, uint32_t length, int32_t is_origin,
                            FTP_RESOURCE **resource) {
  if (url == nullptr || resource == nullptr || length == 0 || length > 1023) return FTP_ERR_BAD_URL;
  URL_OBJECT object;
  if (qv_url_to_object(url, static_cast<int32_t>(length), &object) != 0 ||
      object.type != QV_URL_TYPE_FTP || object.file_name == nullptr || object.file_name_len == 0 ||
      object.has_query) {
    return FTP_ERR_BAD_URL;
  }
  void *item = nullptr;
  int32_t ret = g_resource_slab != nullptr ? mpool_get_slip(g_resource_slab, &item)
                                           : qv_malloc(sizeof(FTP_RESOURCE), &item);
  if (ret != 0) return ret == 0x0FFFFFFF ? -1 : ret;
  FTP_RESOURCE *res = static_cast<FTP_RESOURCE *>(item);
  memset(res, 0, sizeof(*res));
  // Sets the kind that ftp_resource_destroy checks before it releases anything.
  init_resource_info(&res->_base, RESOURCE_KIND_FTP);
  qv_url_object_copy(&res->_url, &object);
  res->_is_origin = is_origin ? 1 : 0;
  if (is_origin) set_resource_level(&res->_base, RESOURCE_LEVEL_ORIGIN);
  *resource = res;
  return 0;
}

int32_t ftp_resource_destroy(FTP_RESOURCE **resource) {
  if (resource == nullptr || *resource == nullptr) return FTP_ERR_NO_HOST;
  FTP_RESOURCE *res = *resource;
  if (res->_base._kind != RESOURCE_KIND_FTP) return FTP_ERR_NO_HOST;
  // Has to run before the memset, while the base part still holds its contents.
  uninit_resource_info(&res->_base);
  memset(res, 0, sizeof(*res));
  if (g_resource_slab != nullptr) {
    mpool_free_slip(g_resource_slab, res);
  } else {
    qv_free(res);
  }
  *resource = nullptr;
  return 0;
}

// Answers 1 when a name was written and 0 otherwise, not an error code. The first try applies the
// URL's suffix and needs is_binary; the second, made only with allow_fallback, decodes the same
// name without a suffix.
int32_t ftp_resource_get_file_name(FTP_RESOURCE *resource, char *buffer, uint32_t size,
                                   int32_t allow_fallback) {
  if (resource == nullptr || buffer == nullptr || size == 0) return 0;
  const URL_OBJECT *url = &resource->_url;
  if (url->is_binary && take_name(url->file_name, url->file_name_len, url->suffix, buffer, size)) {
    return 1;
  }
  if (!allow_fallback) return 0;
  return take_name(url->file_name, url->file_name_len, nullptr, buffer, size) ? 1 : 0;
}

int32_t ftp_resource_is_support_range(FTP_RESOURCE *resource) {
  return resource != nullptr ? static_cast<int32_t>(resource->_is_support_rest) : 0;
}
