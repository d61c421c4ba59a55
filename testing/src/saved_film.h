// How tests find a saved film (header only: its users link the download manager). A download
// (every task but LAN and advertisement tasks) is written in block mode and stays in its ".qz"
// data file, its blocks in the order they came, beside its resume file ".qz.cfg" that holds the
// block index; the player reads it through the manager by its task id.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "vzm/vod_task/vod_list_task.h"
#include "vzm/vz_interface/vz_vod_calls.h"

namespace vzmtest {

// The film of a finished task as the player reads it, by task id in pieces of 1 MiB; the
// player's stop ends the reading. "" when a read fails.
inline std::string read_saved_film(uint32_t id, uint64_t size) {
  constexpr uint64_t kPiece = 1 << 20;
  std::string film(size, '\0');
  for (uint64_t at = 0; at < size; at += kPiece) {
    const uint64_t n = std::min(kPiece, size - at);
    int32_t ret = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      ret = vzm_read_vod_file(id, at, n, film.data() + at, 500);
    } while (ret == DT_VOD_NOT_YET && std::chrono::steady_clock::now() < deadline);
    if (ret != 0) {
      vzm_stop_vod_task(id);
      return "";
    }
  }
  vzm_stop_vod_task(id);
  return film;
}

// Whether the file at `path` is kept as a saved film: its data file and resume file are there,
// and no file has its plain name.
inline bool kept_in_block_mode(const std::string &path) {
  std::error_code ec;
  return !std::filesystem::exists(path, ec) && std::filesystem::is_regular_file(path + ".qz", ec) &&
         std::filesystem::is_regular_file(path + ".qz.cfg", ec);
}

}  // namespace vzmtest
