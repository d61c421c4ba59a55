// Location resolution and file names over random input: a random Location resolved against a
// fixed and a random base must give an http or ftp URL whose path starts with '/' and holds no
// line break, or an error; the file name chosen for a resource is always a valid name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_data_pipe/http_resource.h"
#include "interface/qv_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 2048) return 0;
  const size_t split = data[0] % (size);
  std::string first(reinterpret_cast<const char *>(data + 1), split > 0 ? split - 0 : 0);
  std::string second(reinterpret_cast<const char *>(data + 1 + first.size()),
                     size - 1 - first.size());
  HTTP_RESOURCE *res = nullptr;
  std::string base = "http://h.example.com/a/b/x.php?id=" + first.substr(0, 200);
  if (http_resource_create(base.data(), static_cast<uint32_t>(base.size()), nullptr, 0, 1, &res) !=
      0) {
    base = "http://h.example.com/a/x.flv";
    if (http_resource_create(base.data(), static_cast<uint32_t>(base.size()), nullptr, 0, 1,
                             &res) != 0) {
      abort();
    }
  }
  if (http_resource_set_redirect_url(res, second.data(), static_cast<uint32_t>(second.size())) ==
      0) {
    const URL_OBJECT *r = http_resource_get_redirect_url_object(res);
    if (r == nullptr || r->path[0] != '/' || strpbrk(r->path, "\r\n") != nullptr) abort();
    if (r->type != QV_URL_TYPE_HTTP && r->type != QV_URL_TYPE_FTP) abort();
  }
  http_resource_set_server_return_file_name(res, first.data(), static_cast<uint32_t>(first.size()));
  char name[QV_URL_FILE_NAME_SIZE];
  for (int32_t fallback = 0; fallback < 2; ++fallback) {
    if (http_resource_get_file_name(res, name, sizeof(name), fallback) == 1 &&
        qv_is_file_name_valid(name) != 1) {
      abort();
    }
  }
  http_resource_destroy(&res);
  return 0;
}
