// A finished block-mode download read in the film's order through its resume file's block index.
#include "data_manager/finished_block_file.h"

#include <vector>

#include "data_manager/file_info.h"
#include "data_manager/file_manager.h"
#include "interface/qv_file.h"

namespace {

// A resume file holds a few fields and 8 bytes per block: 64 MiB maps far more than any film.
constexpr uint64_t kMaxResumeFile = 64u << 20;

// Succeeds only when the whole file was read. An empty file counts as a failure, and the size is
// checked against the cap before it sizes the buffer, which also keeps the 32-bit cast of the read
// length exact.
bool read_whole(const char *path, std::vector<char> *bytes) {
  uint64_t length = 0;
  int32_t fd = -1;
  if (qv_get_file_size_and_modified_time(path, &length, nullptr) != QV_SUCCESS || length == 0 ||
      length > kMaxResumeFile || qv_open_ex(path, QV_OPEN_RDONLY, &fd) != QV_SUCCESS)
    return false;
  bytes->resize(static_cast<size_t>(length));
  uint64_t got = 0;
  // A read may return fewer bytes than asked, so it goes on from got. A count of 0 means the file
  // ended early; got then stays below length and the result is false.
  while (got < length) {
    uint32_t count = 0;
    if (qv_pread(fd, bytes->data() + got, static_cast<uint32_t>(length - got), got, &count) !=
            QV_SUCCESS ||
        count == 0)
      break;
    got += count;
  }
  qv_close_ex(fd);
  return got == length;
}

}  // namespace

bool finished_block_map_load(const char *cfg_path, uint64_t data_length, uint64_t file_size,
                             uint32_t block_size, FINISHED_BLOCK_MAP *map) {
  *map = FINISHED_BLOCK_MAP{};
  // The decoded image points into these bytes, so they must outlive every use of image.
  std::vector<char> bytes;
  if (cfg_path == nullptr || !read_whole(cfg_path, &bytes)) return false;
  RESUME_FILE_IMAGE image{};
  if (resume_file_decode(bytes.data(), static_cast<uint32_t>(bytes.size()), &image) != QV_SUCCESS ||
      image.version != 6 || image.write_mode != FM_WRITE_MODE_BLOCK || image.file_size == 0 ||
      image.block_size == 0 || (file_size != 0 && image.file_size != file_size) ||
      (block_size != 0 && image.block_size != block_size))
    return false;
  char *cursor = const_cast<char *>(image.rest);
  int32_t left = image.rest_length;
  BLOCK_INDEX_ENTRY *entries = nullptr;
  uint32_t count = 0, used = 0;
  // The decoder checks that every valid slot lies within the data file.
  if (block_index_array_decode(&cursor, &left, image.file_size, image.block_size, data_length,
                               &entries, &count, &used) != QV_SUCCESS)
    return false;
  // The index lists blocks by slot, while the map needs slots by block, so it is inverted here.
  // Entries naming blocks 2, 0, 1 give slots 1, 2, 0.
  std::vector<int64_t> slots(count, -1);
  for (uint32_t i = 0; i < used; ++i)
    if (entries[i].valid == 1) slots[entries[i].block] = i;
  delete[] entries;
  map->slots.reserve(count);
  for (int64_t slot : slots) {
    if (slot < 0) {  // a finished file holds every block
      map->slots.clear();
      return false;
    }
    map->slots.push_back(static_cast<uint32_t>(slot));
  }
  // The sizes are set last: after a failed load block_size is still 0, and finished_block_map_read
  // refuses such a map.
  map->file_size = image.file_size;
  map->block_size = image.block_size;
  return true;
}

int32_t finished_block_map_read(int32_t fd, const FINISHED_BLOCK_MAP &map, uint64_t position,
                                uint64_t length, char *buffer) {
  // Position is checked first so that the subtraction cannot wrap; position + length could
  // overflow.
  if (map.block_size == 0 || position > map.file_size || length > map.file_size - position)
    return -1;
  uint64_t done = 0;
  while (done < length) {
    const uint64_t at = position + done;
    const uint64_t block = at / map.block_size;
    const uint64_t offset = at % map.block_size;
    // A piece ends at its block's end, since the next block may lie anywhere in the data file.
    // With blocks of 100, position 250 and length 100, the pieces are 50 bytes of block 2 and 50
    // of block 3.
    uint64_t piece = map.block_size - offset;
    if (piece > length - done) piece = length - done;
    if (block >= map.slots.size()) return -1;
    const uint64_t disk = uint64_t{map.slots[block]} * map.block_size + offset;
    uint64_t got = 0;
    while (got < piece) {
      uint32_t count = 0;
      const int32_t ret =
          qv_pread(fd, buffer + done + got, static_cast<uint32_t>(piece - got), disk + got, &count);
      if (ret != QV_SUCCESS) return ret;
      if (count == 0) return -1;
      got += count;
    }
    done += piece;
  }
  return 0;
}
