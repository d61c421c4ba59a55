// Bencode and torrent files over random input: the reader in memory must fail cleanly or give a
// value that writes back to bytes that read and write back the same; the torrent parser on the
// same bytes as a file must fail cleanly or give entries whose names and folders are valid path
// components, with offsets that add up.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "interface/qv_file.h"
#include "vzm/wz_torrent_parser/wz_torrent_parser.h"

namespace {

// Reads data as one value; the written form, or empty when it does not read.
std::string round_trip(const uint8_t *data, size_t size) {
  std::vector<uint8_t> window(data, data + size);
  if (window.size() < WZ_BC_MIN_WINDOW) window.resize(WZ_BC_MIN_WINDOW);
  BC_PARSER *reader = nullptr;
  if (wz_bc_parser_create(window.data(), static_cast<uint32_t>(window.size()),
                          static_cast<uint32_t>(size), &reader) != 0) {
    abort();
  }
  BC_VALUE *root = nullptr;
  std::string out;
  if (wz_bc_parser_str(reader, &root) == 0 && root != nullptr) {
    std::vector<char> buffer(size * 2 + 64);
    uint32_t used = 0;
    if (wz_bc_value_write(root, buffer.data(), static_cast<uint32_t>(buffer.size()), &used) != 0) {
      abort();  // a value read from size bytes writes back in at most size bytes
    }
    out.assign(buffer.data(), used);
  }
  wz_bc_value_free(root);
  wz_bc_parser_destory(reader);
  return out;
}

bool valid_folder(const char *path, uint32_t length) {
  if (strlen(path) != length) return false;
  std::string rest(path, length);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;  // every folder ends in '/'
    if (qv_is_file_name_valid(rest.substr(0, slash).c_str()) != 1) return false;
    rest.erase(0, slash + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const std::string once = round_trip(data + 1, size - 1);
  if (!once.empty()) {
    const std::string twice =
        round_trip(reinterpret_cast<const uint8_t *>(once.data()), once.size());
    if (twice != once) abort();
  }

  static const std::string path = "/tmp/download_engine_torrent_fuzz." + std::to_string(getpid());
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(size - 1));
    if (!file) return 0;
  }
  tp_seed_info *info = nullptr;
  if (wz_tp_get_seed_info(path.c_str(), data[0] % 7, &info) == 0) {
    if (info->_title_name_len >= WZ_TP_TITLE_SIZE ||
        strlen(info->_title_name) != info->_title_name_len ||
        qv_is_file_name_valid(info->_title_name) != 1) {
      abort();
    }
    uint64_t offset = 0;
    for (uint32_t i = 0; i < info->_file_num; ++i) {
      const wz_torrent_file_info &f = info->_file_info_array[i];
      if (f._file_index != i || f._file_offset != offset) abort();
      if (strlen(f._file_name) != f._file_name_len || f._file_name_len > WZ_TP_NAME_MAX_LEN ||
          qv_is_file_name_valid(f._file_name) != 1 ||
          !valid_folder(f._file_path, f._file_path_len)) {
        abort();
      }
      offset += f._file_size;
    }
    if (offset != info->_file_total_size) abort();
    wz_tp_release_seed_info(info);
  } else if (info != nullptr) {
    abort();
  }
  return 0;
}
