// Result codes of the engine's data side: the data buffer pool, the file managers, the file
// record with its resume file, and the data manager.
#pragma once

#define DM_ERR_BUFFER_CLASS 6145      // a length outside the pool's size classes
#define DM_ERR_BUFFER_POOL_FULL 6146  // the pool has reached its allocation limit
#define DM_ERR_NAME_TOO_LONG 6152     // a name, path or URL beyond its field
#define DM_ERR_NO_PATH 6155
#define DM_ERR_NO_NAME 6156
#define DM_ERR_CREATE_REFUSED 6158  // the file manager refused to make the data file
#define DM_ERR_NO_OLD_TASK 6159     // no usable resume file and data file
#define DM_ERR_FILE_NOT_CREATED 6165
#define DM_ERR_SIZE_MISMATCH 6153   // size 0, or a hub size that differs from the known one
#define DM_ERR_NO_FILE_NAME 6157    // no file name can be made
#define DM_ERR_SIZE_TRY_LATER 6160  // a size below 16 KiB before the hub has answered
#define DM_ERR_SIZE_TOO_SMALL 6161  // a size below 16 KiB for a file known to be 1 MiB or more

// Block checks.
#define DM_ERR_BAD_BLOCK 6147          // a block number at or past the block count
#define DM_ERR_BLOCK_NOT_COVERED 6148  // the buffers do not reach the block's end
#define DM_ERR_BLOCK_MISMATCH 6149     // the block's hash differs from the hub's
#define DM_ERR_UNEXPECTED_READ 6151    // a read-back completion of another buffer
#define DM_ERR_CID_NO_MEMORY 6194
#define DM_ERR_CID_READ 6195
// A block read back for its check comes in pieces of its own length up to this many bytes (at
// least a unit): each piece is a trip through a file thread and a wake-up of the engine thread,
// which at one unit a piece cost more than the hashing and the copies together.
#define DM_MAX_READ_LENGTH (1u << 20)
#define CID_SAMPLE_BYTES 20480ull

#define FM_ERR_BAD_INDEX_ARRAY 6244  // an unusable block index array in a resume file
#define FM_ERR_SHORT_TRANSFER 6245   // a read or write moved fewer bytes than asked
#define FM_ERR_CLOSING 6246          // a request while closing, or a block without a slot
#define FM_ERR_WRITE_CANCELLED 6247
#define FM_ERR_READ_CANCELLED 6248
#define FM_ERR_NO_SLOT 6250         // no free slot, or a block written into two slots
#define FM_ERR_CREATE_CLOSING 6251  // the creation callback of a record that is closing

// File results reported to the data manager (its status codes).
#define DM_STATUS_CREATE_FAILED 107
#define DM_STATUS_WRITE_FAILED 108
#define DM_STATUS_NO_MEMORY_FOR_HASHES 110
#define DM_STATUS_DISK_FULL 112
#define DM_STATUS_STOPPED 99
#define DM_STATUS_SUCCESS 100
#define DM_STATUS_RUNNING 101
#define DM_STATUS_CANNOT_CORRECT 102
#define DM_STATUS_CID_FAILED 103
#define DM_STATUS_GCID_FAILED 104
#define DM_STATUS_CID_MISMATCH 105
#define DM_STATUS_GCID_MISMATCH 106
#define DM_STATUS_CHECK_NO_MEMORY 111
#define DM_STATUS_CID_READ_FAILED 113
#define DM_STATUS_CID_NO_MEMORY 114
#define DM_STATUS_VOD_COMPLETE 150
