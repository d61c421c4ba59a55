// A finished block-mode download read in the film's order. Its data file (the name with ".qz")
// holds whole blocks in the order they were first written, and the resume file beside it
// (".qz.cfg"), which a finished block-mode download keeps, holds the block index that maps each
// block of the film to its slot in the data file.
//
// Threads: none of its own; a map is read by one thread at a time or shared read-only.
#pragma once
#include <cstdint>
#include <vector>

struct FINISHED_BLOCK_MAP {
  uint64_t file_size = 0;
  uint32_t block_size = 0;
  std::vector<uint32_t> slots;  // each block's slot in the data file
};

// Reads the block index of the resume file at cfg_path for a data file of data_length bytes.
// file_size and block_size, when not 0, must be what the resume file records. false (map left
// empty) when the resume file is missing, unreadable or damaged, is not a version-6 block-mode
// file, or does not place every block of the film within the data file.
bool finished_block_map_load(const char *cfg_path, uint64_t data_length, uint64_t file_size,
                             uint32_t block_size, FINISHED_BLOCK_MAP *map);

// Copies [position, position + length) of the film from the data file fd into buffer, one pread
// per block touched. 0 when every byte came; the read's error, or -1 for a range past the film's
// end or a data file that ends short.
int32_t finished_block_map_read(int32_t fd, const FINISHED_BLOCK_MAP &map, uint64_t position,
                                uint64_t length, char *buffer);
