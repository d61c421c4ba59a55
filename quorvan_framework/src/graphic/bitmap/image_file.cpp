// Choosing a decoder by a file's first bytes, and the file adapters of the decoding libraries.
#include <climits>

#include "graphic/bitmap/image_loader.h"
#include "graphic/bitmap/image_read.h"
#include "interface/qv_file.h"

// Repeats qv_read because one call may deliver only part of the request. A successful read of 0
// bytes counts as the end of the file, which also stops the loop from spinning. On false, the
// buffer may be partly filled.
bool image_read_exact(int32_t fd, void *buffer, uint32_t size) {
  char *out = static_cast<char *>(buffer);
  uint32_t done = 0;
  while (done < size) {
    uint32_t count = 0;
    if (qv_read(fd, out + done, size - done, &count) != QV_SUCCESS || count == 0) return false;
    done += count;
  }
  return true;
}

bitmap *create_bitmap_from_file(const char *path, int32_t path_length) {
  int32_t fd = -1;
  if (path == nullptr || qv_open_ex(path, QV_OPEN_RDONLY, &fd) != QV_SUCCESS) return nullptr;
  uint8_t magic[2];
  bool have_magic = image_read_exact(fd, magic, 2);
  if (have_magic && magic[0] == 0x89 && magic[1] == 0x50) {
    // The PNG decoder goes on from the bytes read.
    bitmap *png = load_png_from(fd, magic, 2);
    qv_close_ex(fd);
    return png;
  }
  // The BMP and JPEG loaders open the path again and read from its start, so this handle is
  // finished with.
  qv_close_ex(fd);
  if (!have_magic) return nullptr;
  if (magic[0] == 0x42 && magic[1] == 0x4D) return load_bitmap(path, path_length);
  if (magic[0] == 0x89 && magic[1] == 0x50) return load_png(path);
  if (magic[0] == 0xFF && magic[1] == 0xD8) return load_jpeg(path);
  return nullptr;
}

int32_t gif_custom_open(const char *path) {
  int32_t fd = -1;
  if (path == nullptr || qv_open_ex(path, QV_OPEN_RDONLY, &fd) != QV_SUCCESS) return -1;
  return fd;
}

int32_t gif_custom_read(int32_t handle, uint8_t *buffer, int32_t size) {
  // A negative size must stop here, since the unsigned cast below would turn -1 into 4294967295.
  if (buffer == nullptr || size <= 0) return 0;
  uint32_t count = 0;
  if (qv_read(handle, reinterpret_cast<char *>(buffer), static_cast<uint32_t>(size), &count) !=
      QV_SUCCESS) {
    return 0;
  }
  return static_cast<int32_t>(count);
}

int32_t gif_custom_close(int32_t handle) {
  return qv_close_ex(handle) == QV_SUCCESS ? 0 : -1;
}

size_t jpeg_read_iphone(int32_t handle, void *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  uint32_t count = 0;
  // Capped rather than cast, since a 64-bit size of 4294967296 would otherwise become 0 and look
  // like the end of the file.
  uint32_t want = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  if (qv_read(handle, static_cast<char *>(buffer), want, &count) != QV_SUCCESS) return 0;
  return count;
}

// Makes a single write, so the count returned may be less than length and the caller must compare
// them.
size_t jpeg_write_iphone(int32_t handle, const void *data, size_t length) {
  if (data == nullptr || length == 0) return 0;
  uint32_t count = 0;
  uint32_t want = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
  if (qv_write(handle, static_cast<const char *>(data), want, &count) != QV_SUCCESS) return 0;
  return count;
}
